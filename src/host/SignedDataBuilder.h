#pragma once

#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/KeyDescription.h"
#include "platform/SignerIdentity.h"

// The DER structures the host signs and returns.
class SignedDataBuilder {
  public:
    // DigestInfo whose AlgorithmIdentifier holds the OID alone (no NULL): the receiving side
    // expects exactly this encoding.
    static Bytes DigestInfo(const std::string& hashOid, const Bytes& hash);
    // The authenticated attributes (contentType id-data, messageDigest) as a SET OF: the
    // bytes the token signs for a PKCS#7 signature.
    static Bytes AuthenticatedAttributesSet(const Bytes& digest);
    // The SignerInfo's signatureAlgorithm: { rsaEncryption, NULL } for an RSA key, and for an
    // EC key ecdsa-with-SHA1 (RFC 3279) or ecdsa-with-SHA256/384/512 (RFC 5754), without
    // parameters. Throws std::runtime_error("Unsupported hash algorithm") for an EC key and a
    // name outside the four.
    static Bytes SignatureAlgorithm(KeyDescription::Type key, const std::string& hashAlgo);
    static Bytes RsaEncryption();

    // Detached PKCS#7 SignedData ContentInfo with authenticated attributes. Its certificates
    // are the signer's, then `chain`.
    static Bytes Pkcs7Detached(const std::string& hashOid, const SignerIdentity& signer,
                               const Bytes& digest, const Bytes& signature,
                               const std::vector<Bytes>& chain = {},
                               const Bytes& signatureAlgorithm = RsaEncryption());
    // CMS SignedData ContentInfo carrying `content`, without signed attributes.
    static Bytes CmsWithContent(const std::string& hashOid, const SignerIdentity& signer,
                                const Bytes& content, const Bytes& signature,
                                const std::vector<Bytes>& chain = {},
                                const Bytes& signatureAlgorithm = RsaEncryption());
};
