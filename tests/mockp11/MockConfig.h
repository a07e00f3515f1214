#pragma once

#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mockp11/Hex.h"

namespace pvmock {

struct ObjectConfig {
    enum class Kind { Certificate, PrivateKey };

    Kind kind = Kind::Certificate;
    std::optional<Bytes> id;
    std::optional<std::string> label;
    bool tokenObject = true;
    // CKA_CERTIFICATE_TYPE of a certificate, CKA_KEY_TYPE of a private key (kKeyTypeOfKey: the
    // type of the key that the PEM holds).
    CK_ULONG subtype = 0;
    static constexpr CK_ULONG kKeyTypeOfKey = CK_UNAVAILABLE_INFORMATION;
    Bytes certificateDer;
    std::string keyPem;
    // A private key that wants the PIN again for every signature (CKA_ALWAYS_AUTHENTICATE).
    bool alwaysAuthenticate = false;
};

// A reader with its own keypad (CKF_PROTECTED_AUTHENTICATION_PATH): C_Login with a null PIN
// waits delayMs as a person typing would, then answers rv.
struct PinPadConfig {
    unsigned delayMs = 0;
    CK_RV rv = CKR_OK;
};

struct SlotConfig {
    CK_SLOT_ID id = 0;
    bool tokenPresent = true;
    // "present_while": the token is in the reader exactly while this file exists, for a test
    // that runs the host as a process of its own; looked at in every call.
    std::optional<std::filesystem::path> presentWhile;
    // "usb_token": a USB token, which is its own reader: the slot is listed, even to
    // C_GetSlotList(CK_FALSE), only while the token is in.
    bool usbToken = false;
    std::string pin;
    // What C_GetTokenInfo tells of the token.
    std::string label;
    std::string serial;
    CK_FLAGS tokenFlags = 0;
    // Wrong PINs the token takes before it locks; 0: it does not count them and reports none of
    // the PIN flags.
    CK_ULONG pinTries = 0;
    CK_ULONG pinTriesLeft = 0;
    // What C_GetTokenInfo reports as ulMinPinLen and ulMaxPinLen, as SoftHSM does by default.
    // Like SoftHSM, C_Login does not look at them: a PIN of another length is just wrong.
    CK_ULONG pinMinLen = 4;
    CK_ULONG pinMaxLen = 255;
    std::optional<PinPadConfig> pinPad;
    // What C_GetMechanismList lists, and all that C_SignInit takes; none: every mechanism the
    // module knows.
    std::optional<std::vector<CK_MECHANISM_TYPE>> mechanisms;
    std::vector<ObjectConfig> objects;
};

struct FaultConfig {
    std::string fn;
    CK_RV rv = CKR_OK;
    CK_ULONG after = 0;
    // 0 fires for ever.
    CK_ULONG times = 0;
};

// A slow module: every call of `fn` takes `ms` longer before it does anything, as a maker's
// module starting its services or a smart card signing with a large key would.
struct DelayConfig {
    std::string fn;
    unsigned ms = 0;
};

// "slot_events": what C_WaitForSlotEvent with CKF_DONT_BLOCK answers. "report" (OpenSC): CKR_OK
// with the slot of each token put in or taken out since the last call, else CKR_NO_EVENT;
// "never" (SoftHSM 2.6): always CKR_NO_EVENT; "unsupported": CKR_FUNCTION_NOT_SUPPORTED. A call
// that would block is refused with CKR_FUNCTION_NOT_SUPPORTED in every case.
enum class SlotEvents { Report, Never, Unsupported };

// "new_tokens": when a token put in shows. "at_once": in the next call; "at_initialize": only
// after the next C_Initialize, as a new SoftHSM token does, and a new reader with some makers'
// modules. A token taken out is gone at once either way.
enum class NewTokens { AtOnce, AtInitialize };

// The test module's behaviour as a test describes it in JSON. Unknown members are errors, so that
// a misspelt member cannot silently leave a test running against the default behaviour.
struct MockConfig {
    std::vector<SlotConfig> slots;
    std::vector<FaultConfig> faults;
    std::vector<DelayConfig> delays;
    SlotEvents slotEvents = SlotEvents::Report;
    NewTokens newTokens = NewTokens::AtOnce;

    // Relative file names resolve against baseDir. Throws std::runtime_error naming the problem.
    static MockConfig Parse(const std::string& json, const std::filesystem::path& baseDir);
};

}  // namespace pvmock
