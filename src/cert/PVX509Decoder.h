#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/Json.h"
#include "platform/X509Certificate.h"

// Turns one DER certificate into its details record and its display card.
class PVX509Decoder {
  public:
    Json GetX509CertDetails(const unsigned char* der, unsigned long length) const;
    // The card; "ChainCert" for a certificate that is not offered (WhyHidden); "PVHostError: "
    // and the reason for bytes that are no certificate.
    std::string GetX509CertHTML(const unsigned char* der, unsigned long length) const;
    // Both, from one parse of the certificate: the parse is most of either's cost, and the
    // selection list needs both of every certificate on the token.
    std::pair<Json, std::string> GetX509CertDetailsAndHTML(const unsigned char* der,
                                                           unsigned long length) const;

    // Why the certificate cannot sign and so is not offered, in words that follow "not
    // offered: "; nothing for a certificate that is offered. A certificate authority's
    // certificate is hidden whatever its key usage, and so is one whose key usage allows neither
    // digitalSignature nor nonRepudiation; one without a key usage may sign anything.
    static std::optional<std::string> WhyHidden(const X509Certificate& cert);
};
