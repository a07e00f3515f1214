/*
 * Maps hash names to OpenSSL's algorithms and hashes data in one call; a name that Algorithm does
 * not know gives no value from Of either.
 */
#include "platform/Digest.h"

const EVP_MD* Digest::Algorithm(const std::string& hashAlgo) {
    if (hashAlgo == "SHA1") return EVP_sha1();
    if (hashAlgo == "SHA256") return EVP_sha256();
    if (hashAlgo == "SHA384") return EVP_sha384();
    if (hashAlgo == "SHA512") return EVP_sha512();
    return nullptr;
}

std::optional<Bytes> Digest::Of(const std::string& hashAlgo, const Bytes& data) {
    const EVP_MD* md = Algorithm(hashAlgo);
    if (md == nullptr) return std::nullopt;
    // The buffer fits the longest digest and is cut to the real length below, 32 bytes for SHA256.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1)
        return std::nullopt;
    digest.resize(length);
    return digest;
}
