#pragma once

#include <string>

#include "platform/Bytes.h"

// Checks a signature against the public key of a certificate, in process, so that a signature
// the certificate cannot vouch for is never handed out.
class SignatureCheck {
  public:
    SignatureCheck() = delete;

    // A signature of `data` hashed with hashAlgo ("SHA1", "SHA256", "SHA384", "SHA512"): RSA
    // PKCS#1 v1.5 for an RSA key, the DER Ecdsa-Sig-Value for an EC key.
    static bool VerifiesData(const Bytes& certificateDer, const std::string& hashAlgo,
                             const Bytes& data, const Bytes& signature);
    // An RSA signature whose PKCS#1 type 1 block holds exactly `digestInfo`.
    static bool VerifiesDigestInfo(const Bytes& certificateDer, const Bytes& digestInfo,
                                   const Bytes& signature);
};
