#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"

// Makes X.509 certificates for tests with the OpenSSL API.
//
// Keys: RSA 2048 keys are slow to generate, so TestCerts::Key(n) makes key number n once per
// process and hands the same key out afterwards. Certificates are signed with SHA-256.
//
//   TestCerts::Cert ca = TestCerts::Make({.commonName = "Test CA", .keyUsage = 0x06,
//                                         .isCa = true, .keyIndex = 1});
//   TestCerts::Cert leaf = TestCerts::Make({.email = "a@b.in", .issuer = &ca});
//   Bytes signature = TestCerts::Sign(leaf, data, "SHA256");
class TestCerts {
  public:
    using KeyPtr = std::shared_ptr<EVP_PKEY>;
    using CertPtr = std::shared_ptr<X509>;

    struct Cert;

    struct Options {
        // Subject, encoded in this order (most significant first): C, O, CN, emailAddress.
        // An empty text leaves its attribute out. Texts are UTF-8.
        std::string country = "IN";
        std::string organisation = "Test Org";
        std::string commonName = "Test Signer";
        std::string subjectEmail{};
        // rfc822Name in a subject alternative name extension; empty: no such extension.
        std::string email{};
        // First octet of the KeyUsage bit string (0x80 digitalSignature ... 0x01
        // encipherOnly); no value: no KeyUsage extension.
        std::optional<unsigned> keyUsage = 0xC0;
        // Adds basicConstraints CA:TRUE (critical).
        bool isCa = false;
        // An X.509 v1 certificate: no version field and no extensions at all.
        bool version1 = false;
        // Validity, in seconds relative to the current time, unless the absolute time is set.
        long notBeforeOffset = -3600;
        long notAfterOffset = 365L * 24 * 3600;
        std::optional<std::time_t> notBeforeAt{};
        std::optional<std::time_t> notAfterAt{};
        // 0: a serial number unique within the process.
        std::uint64_t serial = 0;
        // The subject key: the given one, else the cached RSA key number keyIndex.
        KeyPtr key{};
        int keyIndex = 0;
        // The issuing certificate (signs with its key and names its subject as issuer);
        // null: self-signed.
        const Cert* issuer = nullptr;
    };

    struct Cert {
        CertPtr x509;
        KeyPtr key;  // the subject's key pair
        Bytes der;
        std::string Pem() const;
    };

    static Cert Make();
    static Cert Make(const Options& options);
    // The cached RSA 2048 key number `index`.
    static KeyPtr Key(int index = 0);
    // A cached EC key on the curve "P-256", "P-384" or "P-521".
    static KeyPtr EcKey(const std::string& curve);
    // RSASSA-PKCS1-v1_5 (or ECDSA, DER, for an EC key) over `data` with "SHA1", "SHA256",
    // "SHA384" or "SHA512", made with the certificate's private key.
    static Bytes Sign(const Cert& cert, const Bytes& data, const std::string& hashAlgo);
    // The digest of `data` with one of the four algorithm names.
    static Bytes Digest(const Bytes& data, const std::string& hashAlgo);
};
