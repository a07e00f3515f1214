/*
 * Verifies signatures with OpenSSL under a certificate's public key. Both checks take the key from
 * KeyOf, which keeps the last one parsed, and both return false alike for a wrong signature, an
 * unusable certificate and an OpenSSL error. VerifiesData hashes the data itself, while
 * VerifiesDigestInfo takes a ready-made block and works for RSA only. The cached key has no lock,
 * so calls must come from one thread.
 */
#include "platform/SignatureCheck.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/Digest.h"

namespace {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The certificate's RSA or EC public key; none for another key type or bytes that do not parse.
KeyPtr ParseKey(const Bytes& certificateDer) {
    const unsigned char* p = certificateDer.data();
    std::unique_ptr<X509, X509Free> cert(
        d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())));
    if (!cert) return nullptr;
    // X509_get_pubkey gives a reference of its own, so the key outlives the certificate, which is
    // freed on return.
    KeyPtr key(X509_get_pubkey(cert.get()));
    if (!key) return nullptr;
    const int type = EVP_PKEY_get_base_id(key.get());
    // OpenSSL gives RSA-PSS keys a type of their own, so they are turned away here as well.
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) return nullptr;
    return key;
}

// Requests sign with the same certificate again and again: its key is parsed once. Only the GUI
// thread signs.
EVP_PKEY* KeyOf(const Bytes& certificateDer) {
    static Bytes cachedDer;
    static KeyPtr cachedKey;
    if (!cachedKey || cachedDer != certificateDer) {
        cachedKey = ParseKey(certificateDer);
        // After a failure no key is held, so the next call parses again whatever certificate it
        // brings.
        cachedDer = cachedKey ? certificateDer : Bytes();
    }
    // The cache still owns the key: the pointer is valid until a call with another certificate
    // replaces it, and callers must not free it.
    return cachedKey.get();
}

}  // namespace

bool SignatureCheck::VerifiesData(const Bytes& certificateDer, const std::string& hashAlgo,
                                  const Bytes& data, const Bytes& signature) {
    EVP_PKEY* key = KeyOf(certificateDer);
    const EVP_MD* md = Digest::Algorithm(hashAlgo);
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    if (!key || !md || !context) return false;
    // No padding is chosen here, so an RSA key gets OpenSSL's default, PKCS#1 v1.5.
    if (EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key) != 1) return false;
    // Only 1 means a match: a mismatch gives 0 and other errors may be negative, which a plain
    // truth test would accept.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

bool SignatureCheck::VerifiesDigestInfo(const Bytes& certificateDer, const Bytes& digestInfo,
                                        const Bytes& signature) {
    EVP_PKEY* key = KeyOf(certificateDer);
    // This padding exists for RSA only, so an EC key is refused before a context is made.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    // Without a digest set, the recovered block is compared with digestInfo byte for byte.
    return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digestInfo.data(),
                           digestInfo.size()) == 1;
}
