#pragma once

#include <vector>

#include "platform/Bytes.h"

// The certificates that lead from a signer's certificate towards its root, found among those a
// token holds, so that a verifier who holds only the root can still validate a signature.
class CertificateChain {
  public:
    CertificateChain() = delete;

    // The intermediate CA certificates, the signer's issuer first, each issued the one before
    // (names, key identifiers, keyCertSign and signature all checked). The self-signed root is
    // left out, as verifiers trust their own copy; so is anything that does not parse.
    static std::vector<Bytes> Intermediates(const Bytes& signer,
                                            const std::vector<Bytes>& candidates);
};
