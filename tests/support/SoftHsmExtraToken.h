#pragma once

#include <filesystem>
#include <string>

#include "support/SoftHsmToken.h"

// One more token in the SoftHSM configuration of a demo token, as a second USB token or a
// reader's second slot: its own label, PIN and a signing certificate with its key, whose
// identifier may repeat one of another token. Made with softhsm2-util, openssl and pkcs11-tool,
// so that it is laid out as a real token's. Throws std::runtime_error with the tools' output when
// it cannot be made.
class SoftHsmExtraToken {
  public:
    // alwaysAuthenticate: the key wants the PIN again for each signature.
    SoftHsmExtraToken(const SoftHsmToken& base, const std::string& label, const std::string& pin,
                      const std::string& ckaId, const std::string& commonName,
                      bool alwaysAuthenticate = false);

    // Deletes the token, as pulling it out would take it away for good.
    void Remove() const;

    const std::string& Label() const { return label_; }
    const std::string& Pin() const { return pin_; }
    const std::string& CkaId() const { return ckaId_; }
    const std::filesystem::path& CertPem() const { return certPem_; }
    const std::filesystem::path& PublicKeyPem() const { return publicKeyPem_; }

  private:
    static std::string Run(const std::string& command);

    std::string label_;
    std::string pin_;
    std::string ckaId_;
    std::filesystem::path certPem_;
    std::filesystem::path publicKeyPem_;
};
