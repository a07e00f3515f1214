#pragma once

#include <string>

#include "platform/Bytes.h"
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
    // Detached PKCS#7 SignedData ContentInfo with authenticated attributes.
    static Bytes Pkcs7Detached(const std::string& hashOid, const SignerIdentity& signer,
                               const Bytes& digest, const Bytes& signature);
    // CMS SignedData ContentInfo carrying `content`, without signed attributes.
    static Bytes CmsWithContent(const std::string& hashOid, const SignerIdentity& signer,
                                const Bytes& content, const Bytes& signature);
};
