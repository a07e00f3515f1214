#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "mockp11/Hex.h"

namespace pvmock {

// The private key behind a private-key object: an RSA key signs the way a token would for the
// PKCS#1 v1.5 mechanisms, an EC key for CKM_ECDSA (r||s, each as wide as the curve's order, over
// whatever bytes it is given, as SoftHSM does).
class MockKey {
  public:
    // Throws std::runtime_error when the PEM text holds no RSA or EC private key.
    explicit MockKey(const std::string& pem);

    // Every signing mechanism the module knows, for keys of one type or the other.
    static const std::vector<CK_MECHANISM_TYPE>& Mechanisms();
    static bool Known(CK_MECHANISM_TYPE mechanism);
    // CKK_RSA or CKK_EC.
    CK_KEY_TYPE Type() const { return type_; }
    // Whether a key of this type signs with the mechanism.
    bool Signs(CK_MECHANISM_TYPE mechanism) const;
    std::size_t SignatureLength() const;
    // CKR_OK with the signature, or the code a token would give for data it cannot sign.
    CK_RV Sign(CK_MECHANISM_TYPE mechanism, const Bytes& data, Bytes& signature) const;

  private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };

    CK_RV SignRaw(const Bytes& data, Bytes& signature) const;
    CK_RV SignHashed(const EVP_MD* md, const Bytes& data, Bytes& signature) const;
    CK_RV SignEcdsa(const Bytes& data, Bytes& signature) const;

    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    CK_KEY_TYPE type_ = CKK_RSA;
};

}  // namespace pvmock
