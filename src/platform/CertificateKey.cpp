/*
 * Answers from a one-entry cache guarded by a mutex, and on a miss decodes the Base64 text and
 * reads the key from the DER.
 */
#include "platform/CertificateKey.h"

#include <mutex>

#include "platform/Codec.h"
#include "platform/X509Certificate.h"

namespace {

std::optional<KeyDescription> Parse(const std::string& certificateB64) {
    std::optional<Bytes> der = Codec::Base64Decode(certificateB64);
    if (!der || der->empty()) return std::nullopt;
    std::string error;
    std::optional<X509Certificate> cert = X509Certificate::FromDer(der->data(), der->size(), error);
    if (!cert) return std::nullopt;
    return cert->Key();
}

}  // namespace

std::optional<KeyDescription> CertificateKey::Of(const std::string& certificateB64) {
    static std::mutex guard;
    static std::string cachedText;
    static std::optional<KeyDescription> cachedKey;
    std::lock_guard<std::mutex> lock(guard);
    // A failed parse leaves no key, so the same bad text is parsed again, and an empty text is not
    // taken for a hit on the still empty cache.
    if (cachedText != certificateB64 || !cachedKey) {
        cachedKey = Parse(certificateB64);
        cachedText = certificateB64;
    }
    return cachedKey;
}
