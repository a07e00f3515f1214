#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>

#include "token/Pkcs11Module.h"

// What C_GetTokenInfo says of a token: how it names itself, its flags and the lengths its PIN may
// have.
class TokenInfo {
  public:
    // Nothing when the module cannot tell (no such entry point, or the call fails); the
    // caller then assumes nothing about the token.
    static std::optional<TokenInfo> Read(const Pkcs11Module& module, CK_SLOT_ID slot);

    // Without the blanks that pad the fields.
    std::string label;
    std::string serial;
    CK_FLAGS flags = 0;
    CK_ULONG minPinLen = 0;
    CK_ULONG maxPinLen = 0;

    bool Has(CK_FLAGS flag) const { return (flags & flag) != 0; }
};
