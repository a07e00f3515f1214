#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>

#include "mockp11/Hex.h"

namespace pvmock {

// The RSA private key behind a private-key object: it signs the way a token would for the
// PKCS#1 v1.5 mechanisms.
class MockKey {
  public:
    // Throws std::runtime_error when the PEM text holds no RSA private key.
    explicit MockKey(const std::string& pem);

    static bool Supports(CK_MECHANISM_TYPE mechanism);
    std::size_t SignatureLength() const;
    // CKR_OK with the signature, or the code a token would give for data it cannot sign.
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, const Bytes& data, Bytes& signature) const;

  private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };

    CK_RV SignRaw(const Bytes& data, Bytes& signature) const;
    CK_RV SignHashed(const EVP_MD* md, const Bytes& data, Bytes& signature) const;

    std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace pvmock
