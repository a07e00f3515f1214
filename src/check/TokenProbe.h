#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "platform/KeyDescription.h"
#include "token/MechanismList.h"
#include "token/Pkcs11Module.h"

// Looks at a PKCS#11 module the way the host would, without ever logging in: whether it loads,
// each slot and its token, and the certificates the host would offer or hide. Only public
// objects are read, so no PIN is needed.
class TokenProbe {
  public:
    // {"path", "loads", "error"?, "slots": [...], "hostSlot"?}: see CheckReport.
    Json Probe(const std::string& path);

    // Whether a probe found a token with a certificate the host offers, can sign with, and that
    // has not expired.
    static bool HasSigningCertificate(const Json& probe);
    // Whether a probed slot holds a token that was initialised: an empty one holds nothing.
    static bool HoldsToken(const Json& slot);

  private:
    // Why the host cannot load the module at `path`, in words that tell the cases apart.
    static std::string LoadFailure(const std::string& path);
    void ResolveInfoEntryPoints();
    Json Slots();
    Json Slot(CK_SLOT_ID slot);
    Json Token(CK_SLOT_ID slot);
    Json Certificates(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
    Json Certificate(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    // Why the host cannot sign with the certificate's key on this token; nothing when it can.
    std::optional<std::string> CannotSign(CK_SLOT_ID slot, const KeyDescription& key);

    Pkcs11Module module_;
    MechanismList mechanisms_;
    CK_C_GetSlotInfo getSlotInfo_ = nullptr;
    CK_C_GetTokenInfo getTokenInfo_ = nullptr;
    CK_C_CloseSession closeSession_ = nullptr;
};
