#pragma once

#include <optional>
#include <string>

#include "platform/KeyDescription.h"

// The key a certificate names, from its Base64 DER. Parsing a certificate costs far more than
// signing with SoftHSM (OpenSSL 3 decodes the key through its providers), and requests sign
// with the same certificate again and again: the last answer is kept.
class CertificateKey {
  public:
    CertificateKey() = delete;

    // No value when the text is no certificate.
    static std::optional<KeyDescription> Of(const std::string& certificateB64);
};
