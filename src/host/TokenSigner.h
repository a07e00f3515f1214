#pragma once

#include <string>

#include "platform/Bytes.h"
#include "platform/OpResult.h"
#include "token/TokenManager.h"

// Turns data, digests and documents into signatures made by the token's private key.
class TokenSigner {
  public:
    inline static const char* kPkcs7DebugFile = "PKCS7Sign.txt";
    inline static const char* kCmsDebugFile = "CMSSign.txt";

    explicit TokenSigner(TokenManager& tokens) : tokens_(tokens) {}

    // The token hashes and signs `dataBytes` with the RSASSA-PKCS1-v1_5 mechanism of hashAlgo.
    OpResult SignData(const std::string& KeyID, const Bytes& dataBytes,
                      const std::string& hashAlgo);
    // The token signs the DigestInfo of a hash computed elsewhere. Throws std::runtime_error
    // for an unsupported algorithm name (after the key lookup).
    OpResult SignHash(const std::string& KeyID, const Bytes& hashBytes,
                      const std::string& hashAlgo);
    // Detached PKCS#7 over a document digest given in Base64. Throws std::runtime_error for an
    // unsupported algorithm name before anything else happens.
    OpResult GenPkcs7Sign(const std::string& pdfHash, const std::string& hashAlgo,
                          const std::string& CertB64, const std::string& SearchedCert_CKA_ID);
    // CMS SignedData that carries `hash` as its content. Throws like GenPkcs7Sign.
    OpResult GenCMSSign(const std::string& hash, const std::string& hashAlgo,
                        const std::string& CertB64, const std::string& SearchedCert_CKA_ID);

  private:
    TokenManager& tokens_;
};
