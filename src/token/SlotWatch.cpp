/*
 * Waits for a token to appear or for a watched one to go, by polling in short turns that a stop
 * signal can end. Each turn asks the module for a slot event, or looks at the slots directly if
 * events do not work; a longer round forces a look regardless. WaitForToken starts and finalizes
 * the module itself, whereas WaitForRemoval needs it already initialised. What is learnt about the
 * module's events and slot growth is kept in members and steers later turns.
 */
#include "token/SlotWatch.h"

#include <algorithm>
#include <cstdio>

#include "app/PVLog.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Code(CK_RV rv) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(rv & 0xFFFFFFFFUL));
    return text;
}

// True as soon as one watched slot is missing from the second list; further slots with tokens do
// not matter.
bool AnyGone(const std::vector<CK_SLOT_ID>& watched, const std::vector<CK_SLOT_ID>& withToken) {
    return std::any_of(watched.begin(), watched.end(), [&](CK_SLOT_ID slot) {
        return std::find(withToken.begin(), withToken.end(), slot) == withToken.end();
    });
}

}  // namespace

bool SlotWatch::WaitForToken(const Pkcs11Module& module, StopSignal& stop) {
    bool initialised = Initialise(module);
    Clock::time_point round = Clock::now();
    // Looks before the first pause, so a token already inserted is found at once.
    bool found = initialised && HoldsToken(module);
    while (!found && !stop.WaitFor(timing_.turn)) {
        const bool due = Clock::now() - round >= timing_.round;
        // LookNow stands first so that the event is asked for on each turn, even when the round is
        // due.
        if (initialised && (LookNow(module) || due)) found = HoldsToken(module);
        if (found || !due) continue;
        round = Clock::now();
        // A module seen to add slots while running needs no restart. One that failed to initialise
        // gets another attempt each round.
        if (initialised && growsByItself_) continue;
        LogTextToFile("Starting the Token driver again to look for new tokens", DEBUG);
        if (initialised) module.F_Finalize(nullptr);
        initialised = Initialise(module);
        found = initialised && HoldsToken(module);
    }
    // The module is left finalized whether or not a token was found, so the caller has to
    // initialise it before use.
    if (initialised) module.F_Finalize(nullptr);
    if (found) LogTextToFile("Token Inserted", INFO);
    return found;
}

bool SlotWatch::WaitForRemoval(const Pkcs11Module& module, const std::vector<CK_SLOT_ID>& slots,
                               StopSignal& stop) {
    Clock::time_point round = Clock::now();
    while (!stop.WaitFor(timing_.turn)) {
        // With no slots to watch, the loop just waits for the stop signal.
        if (slots.empty()) continue;
        const bool due = Clock::now() - round >= timing_.round;
        if (!LookNow(module) && !due) continue;
        if (due) round = Clock::now();
        Look look = LookAt(module);
        // A look that failed proves nothing about the token, so it is not taken as a removal.
        if (look.read && AnyGone(slots, look.withToken)) {
            LogTextToFile("Token Removed while the Window waited for a Choice", INFO);
            return true;
        }
    }
    return false;
}

bool SlotWatch::Initialise(const Pkcs11Module& module) {
    // A count from before a restart must not be compared with one after it, or slots gained by
    // restarting would pass for growth by itself.
    slots_.reset();
    const CK_RV rv = module.F_Initialize(nullptr);
    if (rv == CKR_OK) return true;
    LogTextToFile("C_Initialize failed while waiting for a token: " + Code(rv), DEBUG);
    return false;
}

bool SlotWatch::LookNow(const Pkcs11Module& module) {
    // Has to run before the next line: the first call to Event is what gives events_ its value.
    const bool event = Event(module);
    return event || !*events_;
}

bool SlotWatch::Event(const Pkcs11Module& module) {
    if (events_ && !*events_) return false;
    CK_SLOT_ID slot = 0;
    const CK_RV rv = module.F_WaitForSlotEvent
                         ? module.F_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr)
                         : CKR_FUNCTION_NOT_SUPPORTED;
    if (!events_) {
        // Decided once, by the first answer: success or "no event" means polling works, and any
        // other code turns events off for this object.
        events_ = rv == CKR_OK || rv == CKR_NO_EVENT;
        LogTextToFile(
            std::string("C_WaitForSlotEvent without blocking: ") + Code(rv) +
                (*events_ ? ", slot events are asked for" : ", the slots are looked at every turn"),
            DEBUG);
    }
    return rv == CKR_OK;
}

SlotWatch::Look SlotWatch::LookAt(const Pkcs11Module& module) {
    Look look;
    CK_ULONG all = 0;
    CK_ULONG count = 0;
    // The question with no list is the one at which the standard lets a module add new slots.
    if (module.F_GetSlotList(CK_FALSE, nullptr, &all) != CKR_OK ||
        module.F_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK)
        return look;
    look.withToken.resize(count);
    // A slot that comes between the two questions is seen at the next look.
    if (count != 0 && module.F_GetSlotList(CK_TRUE, look.withToken.data(), &count) != CKR_OK)
        return look;
    look.withToken.resize(count);
    look.read = true;
    // A count going from 1 to 2 between looks without a restart shows that the module adds slots
    // while running; from then on WaitForToken stops restarting it.
    if (slots_ && all > *slots_ && !growsByItself_) {
        growsByItself_ = true;
        LogTextToFile("The Token driver adds new slots by itself", DEBUG);
    }
    slots_ = all;
    return look;
}

bool SlotWatch::HoldsToken(const Pkcs11Module& module) {
    Look look = LookAt(module);
    return look.read && !look.withToken.empty();
}
