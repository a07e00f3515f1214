#pragma once

#include <string>
#include <vector>

#include "cert/CertCard.h"
#include "platform/Bytes.h"
#include "platform/X509Certificate.h"

// The cards of the selection list's rows. They are made together, because rows whose
// certificates have one subject (a renewal and the certificate it renews, or one person on two
// tokens) must show what tells them apart: their start date and their serial number.
class CertCards {
  public:
    struct Row {
        // The certificate as the token holds it.
        Bytes der;
        // The token it is on, when the list shows several; empty otherwise.
        std::string token;
    };

    CertCards() = delete;

    // One card per row, in row order.
    static std::vector<CertCard> Make(const std::vector<Row>& rows);
    // The card of one certificate; `distinguish` adds its start date and serial number.
    static CertCard Card(const X509Certificate& cert, bool distinguish = false,
                         const std::string& token = "");
    // How the PIN dialog names the certificate: its common name (its subject when it has none),
    // and with `withValidity` the dates it is valid between.
    static std::string Name(const X509Certificate& cert, bool withValidity);
    // The text with the characters that HTML reads as markup written as references.
    static std::string Escaped(const std::string& text);

    static constexpr const char* kExpiredNotice =
        "This certificate expired on %s: most portals refuse signatures made with it.";
    static constexpr const char* kNotYetValidNotice =
        "This certificate is valid only from %s: most portals refuse signatures made with it "
        "before then.";
};
