#pragma once

#include <p11-kit/pkcs11.h>

#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mockp11/CallRecorder.h"
#include "mockp11/FaultPlan.h"
#include "mockp11/Hex.h"
#include "mockp11/ObjectStore.h"
#include "mockp11/SessionTable.h"

namespace pvmock {

// The whole state of the test module behind its C entry points. Each operation checks its
// arguments and state in the order a real module would and returns the code that one would;
// outputs worth seeing in the record are added to the call's record.
class MockCryptoki {
  public:
    using Json = nlohmann::ordered_json;

    // Replaces the behaviour and forgets every state and recorded call. A configuration that does
    // not parse leaves a module without slots whose C_Initialize fails with CKR_GENERAL_ERROR.
    void Configure(const std::string& json, const std::filesystem::path& baseDir);
    // Reads PVMOCK_CONFIG when the module was never configured, for a host run as its own process.
    void ConfigureFromEnvironmentOnce();
    const std::string& ConfigError() const { return configError_; }
    void SetTokenPresent(CK_SLOT_ID slot, bool present);
    void SetTokenFilesPresent(CK_SLOT_ID slot, bool present);
    const char* Calls() { return recorder_.Dump(); }

    // Runs one entry point: an injected fault replaces body, and the call is recorded with its
    // arguments (details), its outputs and its code.
    template <typename Body>
    CK_RV Call(const char* fn, const Json& details, Body body);

    CK_RV Initialize(CK_VOID_PTR pInitArgs);
    CK_RV Finalize(CK_VOID_PTR pReserved);
    CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount,
                      Json& record);
    CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession,
                      Json& record);
    CK_RV CloseSession(CK_SESSION_HANDLE hSession);
    CK_RV GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
    CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved,
                           Json& record);
    CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
    CK_RV GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                           CK_ULONG_PTR pulCount, Json& record);
    // How long a C_Login with these arguments keeps the reader's keypad waiting; the entry
    // point waits that long without holding the module's lock.
    unsigned PinPadDelayMs(CK_SESSION_HANDLE hSession, const unsigned char* pPin) const;
    // How much longer every call of fn takes (the configuration's "delays").
    unsigned DelayMs(const std::string& fn) const;
    CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, const unsigned char* pPin,
                CK_ULONG ulPinLen);
    CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* pTemplate,
                          CK_ULONG ulCount, Json& record);
    CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                      CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount, Json& record);
    CK_RV FindObjectsFinal(CK_SESSION_HANDLE hSession);
    CK_RV GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, Json& record);
    CK_RV SignInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism,
                   CK_OBJECT_HANDLE hKey);
    CK_RV Sign(CK_SESSION_HANDLE hSession, const unsigned char* pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen, Json& record);
    CK_RV SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen, Json& record);

  private:
    struct SlotState {
        CK_SLOT_ID id = 0;
        std::string pin;
        bool tokenPresent = true;
        // Put in, and shown at the next C_Initialize ("new_tokens": "at_initialize").
        bool arriving = false;
        std::optional<std::filesystem::path> presentWhile;
        bool usbToken = false;
        // The token kept in files, as SoftHSM keeps it: while they are away, a look at the
        // token's objects loses them until the next C_Initialize, also once they are back.
        bool filesAway = false;
        bool objectsLost = false;
        bool loggedIn = false;
        std::string label;
        std::string serial;
        // The flags the token reports whatever its PIN counter and reader.
        CK_FLAGS tokenFlags = 0;
        CK_ULONG pinTries = 0;
        CK_ULONG pinTriesLeft = 0;
        CK_ULONG pinMinLen = 0;
        CK_ULONG pinMaxLen = 0;
        std::optional<PinPadConfig> pinPad;
        std::vector<CK_MECHANISM_TYPE> mechanisms;

        CK_FLAGS Flags() const;
        bool Offers(CK_MECHANISM_TYPE mechanism) const;
        // Whether C_GetSlotList(CK_FALSE) lists the slot at all.
        bool Listed() const { return !usbToken || tokenPresent; }
        bool Locked() const { return pinTries != 0 && pinTriesLeft == 0; }
        // CKR_OK for the right PIN, with the counter of wrong PINs kept as a token keeps it;
        // a null PIN on a reader with a keypad is what the person typed there.
        CK_RV CheckPin(const unsigned char* pPin, CK_ULONG ulPinLen);
    };

    void Reset();
    SlotState* Slot(CK_SLOT_ID id);
    const SlotState* Slot(CK_SLOT_ID id) const;
    // The slot, when C_GetSlotList(CK_FALSE) lists it.
    const SlotState* ListedSlot(CK_SLOT_ID id) const;
    void FollowPresenceFiles();
    // A slot event for C_WaitForSlotEvent, when the module reports them.
    void Notify(CK_SLOT_ID id);
    // Whether the token's objects can be used; a look at them while the files are away loses them.
    bool ObjectsUsable(CK_SLOT_ID id);
    CK_RV ContextLogin(MockSession& session, const unsigned char* pPin, CK_ULONG ulPinLen);
    // CKR_OK with the session, or the code for an uninitialised module or an unusable session.
    CK_RV SessionFor(CK_SESSION_HANDLE hSession, MockSession*& session);
    bool LoggedIn(const MockSession& session);
    CK_RV CheckSignKey(const MockSession& session, CK_OBJECT_HANDLE hKey,
                       CK_MECHANISM_TYPE mechanism);
    CK_RV CheckMechanism(const MockSession& session, const CK_MECHANISM* pMechanism);
    CK_RV FinishSign(MockSession& session, const Bytes& data, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen, Json& record);
    static CK_RV CopyAttribute(const Bytes* value, CK_ATTRIBUTE& attribute);

    bool configured_ = false;
    bool initialized_ = false;
    std::string configError_;
    std::vector<SlotState> slots_;
    ObjectStore store_;
    SessionTable sessions_;
    FaultPlan faults_;
    std::vector<DelayConfig> delays_;
    SlotEvents slotEvents_ = SlotEvents::Report;
    NewTokens newTokens_ = NewTokens::AtOnce;
    std::deque<CK_SLOT_ID> events_;
    CallRecorder recorder_;
};

template <typename Body>
CK_RV MockCryptoki::Call(const char* fn, const Json& details, Body body) {
    FollowPresenceFiles();
    Json record = {{"fn", fn}};
    record.update(details);
    CK_RV rv = CKR_OK;
    if (const auto fault = faults_.Fire(fn)) {
        rv = *fault;
        record["fault"] = true;
    } else {
        rv = body(record);
        faults_.Ran(fn, rv);
    }
    record["rv"] = rv;
    recorder_.Record(record);
    return rv;
}

}  // namespace pvmock
