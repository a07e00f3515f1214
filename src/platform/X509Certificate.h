#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/Bytes.h"
#include "platform/KeyDescription.h"

// One parsed X.509 certificate and the texts the host shows of it.
class X509Certificate {
  public:
    // Parses DER; on failure gives no certificate and puts the parser's diagnostic in `error`.
    static std::optional<X509Certificate> FromDer(const unsigned char* der, size_t length,
                                                  std::string& error);

    // Relative names from the most significant (C) to the least (CN), "C=IN, O=..., CN=...".
    std::string SubjectDN() const;
    std::string SubjectCN() const;
    std::string SubjectO() const;
    // The first rfc822Name of the subject alternative names, else the subject's emailAddress.
    std::string Email() const;
    // 40 upper-case hexadecimal digits.
    std::string Sha1Thumbprint() const;
    // "Tue, 15 Dec 2026 10:00:00 GMT".
    std::string ValidFromRfc822() const;
    std::string ValidToRfc822() const;
    std::time_t NotBefore() const;
    std::time_t NotAfter() const;
    // The first octet of the KeyUsage bit string (0x80 digitalSignature ... 0x01
    // encipherOnly); 0 without the extension, as with an extension that allows nothing: ask
    // HasKeyUsage to tell the two apart.
    unsigned KeyUsage() const;
    bool HasKeyUsage() const;
    // basicConstraints says CA:TRUE: a certificate authority's own certificate.
    bool IsCa() const;
    // The serial number in upper-case hexadecimal, as certificate viewers show it.
    std::string SerialHex() const;
    // The subject key's type and size.
    KeyDescription Key() const;
    // PKCS#1 RSAPublicKey DER for RSA keys, SubjectPublicKeyInfo DER for others; no value and a
    // diagnostic in `error` when the key cannot be exported.
    std::optional<Bytes> PublicKeyDer(std::string& error) const;
    Bytes Der() const;

  private:
    struct Free {
        void operator()(X509* cert) const { X509_free(cert); }
    };
    X509Certificate(X509* cert, Bytes der) : cert_(cert, Free()), der_(std::move(der)) {}
    std::shared_ptr<X509> cert_;
    // The bytes as received: re-encoding a parsed certificate need not give them back.
    Bytes der_;
};
