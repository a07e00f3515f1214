#pragma once

#include <optional>

#include "platform/Bytes.h"

// ECDSA signatures as tokens give them, r and s side by side and each as wide as the curve's
// order (PKCS#11's CKM_ECDSA), and as X.509, CMS and openssl carry them: the DER
// Ecdsa-Sig-Value of RFC 3279, SEQUENCE { INTEGER r, INTEGER s }.
class EcdsaSignature {
  public:
    EcdsaSignature() = delete;

    // No value for an empty input or one of odd length, which no token gives.
    static std::optional<Bytes> DerFromRaw(const Bytes& raw);
};
