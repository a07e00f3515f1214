#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>

#include "platform/Bytes.h"

// The four hash algorithms the host signs with, by their names "SHA1", "SHA256", "SHA384" and
// "SHA512" (exact, case-sensitive).
class Digest {
  public:
    Digest() = delete;

    // Null for any other name.
    static const EVP_MD* Algorithm(const std::string& hashAlgo);
    // The hash of `data`; no value for any other name.
    static std::optional<Bytes> Of(const std::string& hashAlgo, const Bytes& data);
};
