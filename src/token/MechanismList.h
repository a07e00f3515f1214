#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <vector>

#include "token/Pkcs11Module.h"

// The mechanisms a token offers (C_GetMechanismList), read once for the slot of a session, so
// that a key the token cannot sign with is told before the user types the PIN.
class MechanismList {
  public:
    // Whether the token of `slot` offers `type`. True when the module cannot tell (no such
    // entry point, or the call fails): the token then answers at C_SignInit.
    bool Offers(const Pkcs11Module& module, CK_SLOT_ID slot, CK_MECHANISM_TYPE type);
    // The next question reads the list again: the session, and perhaps the token, is new.
    void Forget();

  private:
    static std::optional<std::vector<CK_MECHANISM_TYPE>> Read(const Pkcs11Module& module,
                                                              CK_SLOT_ID slot);

    std::optional<CK_SLOT_ID> slot_;
    // None when the module could not tell.
    std::optional<std::vector<CK_MECHANISM_TYPE>> types_;
};
