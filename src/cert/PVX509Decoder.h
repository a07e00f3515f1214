#pragma once

#include <string>
#include <utility>

#include "platform/Json.h"

// Turns one DER certificate into its details record and its display card.
class PVX509Decoder {
  public:
    Json GetX509CertDetails(const unsigned char* der, unsigned long length) const;
    std::string GetX509CertHTML(const unsigned char* der, unsigned long length) const;
    // Both, from one parse of the certificate: the parse is most of either's cost, and the
    // selection list needs both of every certificate on the token.
    std::pair<Json, std::string> GetX509CertDetailsAndHTML(const unsigned char* der,
                                                           unsigned long length) const;
};
