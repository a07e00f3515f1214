#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "platform/KeyDescription.h"

// The PKCS#11 mechanism the token signs with, chosen by the key the certificate names.
class SignMechanism {
  public:
    SignMechanism() = delete;

    // Data to be signed with hashAlgo. RSA: the token hashes and signs, CKM_SHA1_RSA_PKCS,
    // CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, and CKM_SHA256_RSA_PKCS for any other name.
    // EC: tokens offer CKM_ECDSA alone, so the host hashes and the token signs the digest.
    // Nothing (0, with `known` false) for a key of another type.
    static CK_MECHANISM_TYPE ForData(KeyDescription::Type key, const std::string& hashAlgo,
                                     bool& known);
    // "CKM_ECDSA" and so on, as PKCS#11 names them.
    static std::string Name(CK_MECHANISM_TYPE type);
};
