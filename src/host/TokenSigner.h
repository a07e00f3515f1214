#pragma once

#include <optional>
#include <string>

#include "host/ChosenCertificate.h"
#include "platform/Bytes.h"
#include "platform/KeyDescription.h"
#include "platform/OpResult.h"
#include "token/TokenManager.h"

// Turns data, digests and documents into signatures made by the token's private key.
class TokenSigner {
  public:
    inline static const char* kPkcs7DebugFile = "PKCS7Sign.txt";
    inline static const char* kCmsDebugFile = "CMSSign.txt";
    inline static const char* kKeyMismatch =
        "The token's key does not match the chosen certificate, so its signature was not "
        "returned. The certificate list is read again at the next request.";

    explicit TokenSigner(TokenManager& tokens) : tokens_(tokens) {}

    // Every signature is checked against the chosen certificate's public key before it is
    // returned; one that does not verify fails with kKeyMismatch and the certificate list is
    // forgotten, as it no longer tells which key is behind which certificate. A key the host
    // cannot sign with, or whose mechanism the token does not offer, is refused before the key
    // is looked up, and so before the PIN is asked for.

    // An RSA key: the token hashes and signs `dataBytes` with the RSASSA-PKCS1-v1_5 mechanism
    // of hashAlgo. An EC key: the host hashes, the token signs the digest (CKM_ECDSA), and the
    // result is the DER Ecdsa-Sig-Value.
    OpResult SignData(const ChosenCertificate& cert, const Bytes& dataBytes,
                      const std::string& hashAlgo);
    // An RSA key signs the DigestInfo of a hash computed elsewhere; a key of another type is
    // refused. Throws std::runtime_error for an unsupported algorithm name (after the key
    // lookup).
    OpResult SignHash(const ChosenCertificate& cert, const Bytes& hashBytes,
                      const std::string& hashAlgo);
    // Detached PKCS#7 over a document digest given in Base64, embedding cert. Throws
    // std::runtime_error for an unsupported algorithm name before anything else happens.
    OpResult GenPkcs7Sign(const std::string& pdfHash, const std::string& hashAlgo,
                          const ChosenCertificate& cert);
    // CMS SignedData that carries `hash` as its content. Throws like GenPkcs7Sign.
    OpResult GenCMSSign(const std::string& hash, const std::string& hashAlgo,
                        const ChosenCertificate& cert);

  private:
    KeyLookup FindKey(const ChosenCertificate& cert);
    OpResult KeyMismatch();
    // Why the token cannot make this signature, when the key or the token says so before
    // anything is signed.
    std::optional<std::string> CannotSign(const std::optional<KeyDescription>& key,
                                          CK_MECHANISM_TYPE mechanism, bool known);
    OpResult SignEcdsa(CK_OBJECT_HANDLE key, const Bytes& dataBytes, const std::string& hashAlgo);

    TokenManager& tokens_;
};
