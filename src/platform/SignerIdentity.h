#pragma once

#include <optional>
#include <string>

#include "platform/Bytes.h"

// The parts of a certificate that a SignerInfo names, read straight from its DER without a
// full parse: cheap enough to do on every signing request.
struct SignerIdentity {
    Bytes certificate;   // the whole certificate DER
    Bytes issuer;        // the issuer Name TLV of tbsCertificate, byte for byte
    Bytes serialNumber;  // the serialNumber INTEGER TLV, byte for byte

    // No value (and a reason in `error`) unless the DER is a certificate of the usual layout.
    static std::optional<SignerIdentity> FromDer(const Bytes& der, std::string& error);
};
