#pragma once

#include <string>

#include "platform/Json.h"

// Turns one DER certificate into its details record and its display card.
class PVX509Decoder {
  public:
    Json GetX509CertDetails(const unsigned char* der, unsigned long length) const;
    std::string GetX509CertHTML(const unsigned char* der, unsigned long length) const;
};
