#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <optional>
#include <vector>

#include "token/Pkcs11Module.h"
#include "token/StopSignal.h"

// Watches the module's slots while the selection window waits: for a token to come, or for the
// listed tokens to go. Used on the token worker only; what it learns of the module lasts as long
// as the process.
//
// Modules tell of a new token in different ways:
//  - C_WaitForSlotEvent with CKF_DONT_BLOCK reports a token put into a reader the module knows
//    (OpenSC), or is answered without ever reporting anything (SoftHSM 2.6 always answers
//    CKR_NO_EVENT), or not at all (CKR_FUNCTION_NOT_SUPPORTED);
//  - a new reader, which a USB token brings with it, is no slot event: a module adds its slot
//    in C_GetSlotList (OpenSC looks for new readers there), or only in a new C_Initialize, as
//    the standard allows (SoftHSM reads its token folder there and nowhere else).
// So the slots are looked at every turn when the module has no slot events, at each event when
// it has, and at every round in any case. At each round, too, a module that has not shown that
// its list of slots grows by itself is finalised and initialised again: an answer to
// C_WaitForSlotEvent does not tell, as SoftHSM shows.
class SlotWatch {
  public:
    struct Timing {
        // Between two questions to the module.
        std::chrono::milliseconds turn{500};
        // Between two rounds.
        std::chrono::milliseconds round{3000};
    };

    SlotWatch() = default;
    explicit SlotWatch(Timing timing) : timing_(timing) {}

    // With the module finalised, as an open that found no token leaves it: initialises it and
    // waits until a slot holds a token (true), or until `stop` (false). The module is finalised
    // again when it returns.
    bool WaitForToken(const Pkcs11Module& module, StopSignal& stop);
    // With the module initialised: waits until one of `slots` holds no token any more (true),
    // or until `stop` (false). The first look comes after one turn.
    bool WaitForRemoval(const Pkcs11Module& module, const std::vector<CK_SLOT_ID>& slots,
                        StopSignal& stop);

  private:
    struct Look {
        bool read = false;
        std::vector<CK_SLOT_ID> withToken;
    };

    bool Initialise(const Pkcs11Module& module);
    // Whether to look at the slots in this turn: with slot events, only after one.
    bool LookNow(const Pkcs11Module& module);
    // Whether the module reported a slot event; the first call finds out whether it can.
    bool Event(const Pkcs11Module& module);
    Look LookAt(const Pkcs11Module& module);
    bool HoldsToken(const Pkcs11Module& module);

    Timing timing_;
    std::optional<bool> events_;
    // The module has shown that it adds a new slot without a new C_Initialize.
    bool growsByItself_ = false;
    // The number of slots at the last look since the module was initialised.
    std::optional<CK_ULONG> slots_;
};
