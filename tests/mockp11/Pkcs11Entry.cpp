// The module's C face: the PKCS#11 entry points the host uses and the control functions tests use.
// Every call takes one lock, so a host that calls from several threads still sees one token.

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "mockp11/Hex.h"
#include "mockp11/MockCryptoki.h"
#include "mockp11/PVMockControl.h"

// A variant of the module built with PVMOCK_TABLE_ONLY keeps its entry points to itself and
// hands them out only through the standard's function tables (FunctionTable.cpp).
#ifdef PVMOCK_TABLE_ONLY
#define PVMOCK_ENTRY __attribute__((visibility("hidden")))
#else
// Default visibility keeps the entry points in the dynamic symbol table even when the build hides
// symbols, so that dlsym finds them by name.
#define PVMOCK_ENTRY PVMOCK_EXPORT
#endif

namespace {

using pvmock::MockCryptoki;
using Json = MockCryptoki::Json;

// A function-local static is built on first use and thread-safely, so the lock is there however
// early an entry point is called. It is not recursive: code that holds it must not call SlowDown
// or another entry point, as both lock again.
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

// Built on first use. Each caller in this file holds Lock() for as long as it uses the reference.
MockCryptoki& Mock() {
    static MockCryptoki mock;
    return mock;
}

// One JSON entry per attribute, in the template's order. A null template gives an empty array
// whatever ulCount says. withValues suits only templates whose buffers the caller has filled in,
// because it reads ulValueLen bytes from each of them.
Json TemplateRecord(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool withValues) {
    Json attributes = Json::array();
    for (CK_ULONG i = 0; pTemplate != nullptr && i < ulCount; ++i) {
        // The length is the caller's own, as the details are built before the mock gets the
        // template.
        Json attribute = {{"type", pTemplate[i].type}, {"len", pTemplate[i].ulValueLen}};
        if (withValues) {
            attribute["hex"] = pvmock::ToHex(pTemplate[i].pValue, pTemplate[i].ulValueLen);
        } else {
            attribute["null"] = pTemplate[i].pValue == nullptr;
        }
        attributes.push_back(attribute);
    }
    return attributes;
}

// A null pointer becomes JSON null, so that a record tells a missing count from a count of 0.
Json OptionalUlong(const CK_ULONG* value) { return value ? Json(*value) : Json(nullptr); }

// Some makers' modules take seconds to load (they start services and look for readers):
// PVMOCK_LOAD_DELAY_MS makes this one as slow, in the loader's call that opens it.
__attribute__((constructor)) void LoadSlowly() {
    // Runs before dlopen returns, when no test can have called PVMock_Configure yet, so the delay
    // has to come from the environment. atol gives 0 for text that is not a number, and then there
    // is no wait.
    if (const char* delay = std::getenv("PVMOCK_LOAD_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
}

// A configured delay passes before the call takes the lock: a slow call holds up only its caller,
// and the test can read the recorded calls meanwhile.
void SlowDown(const char* fn) {
    // Kept outside the inner block, whose end releases the guard: the sleep then needs only this
    // copy and not the mock.
    unsigned ms = 0;
    {
        std::lock_guard guard(Lock());
        // Comes before DelayMs, so that a delay set through the environment can already count for
        // the first call.
        Mock().ConfigureFromEnvironmentOnce();
        ms = Mock().DelayMs(fn);
    }
    if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

extern "C" {

// SlowDown must come before the guard, since it takes the same lock itself and would deadlock
// under it. This order holds for each entry point that calls it.
PVMOCK_ENTRY CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    SlowDown("C_Initialize");
    std::lock_guard guard(Lock());
    Mock().ConfigureFromEnvironmentOnce();
    // The pattern of all the entry points: Call gets the function's name, the arguments as JSON
    // and a lambda that does the work and returns the CK_RV. The lambda captures by reference, so
    // it must not outlive the call. Its Json& is left unnamed where the work has nothing to add to
    // the record.
    return Mock().Call("C_Initialize", {{"argsNull", pInitArgs == nullptr}},
                       [&](Json&) { return Mock().Initialize(pInitArgs); });
}

// Does not go through SlowDown, so no delay is looked up for it here. The same goes for
// C_CloseSession, C_GetSlotInfo, C_GetMechanismList and C_SignFinal.
PVMOCK_ENTRY CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    std::lock_guard guard(Lock());
    return Mock().Call("C_Finalize", {{"reservedNull", pReserved == nullptr}},
                       [&](Json&) { return Mock().Finalize(pReserved); });
}

PVMOCK_ENTRY CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                 CK_ULONG_PTR pulCount) {
    SlowDown("C_GetSlotList");
    std::lock_guard guard(Lock());
    // Built before the work is done, so countIn is the room the caller offered and not the number
    // that comes back through the same pointer. Comparing with CK_FALSE records any non-zero byte
    // as true.
    const Json details = {{"tokenPresent", tokenPresent != CK_FALSE},
                          {"listNull", pSlotList == nullptr},
                          {"countIn", OptionalUlong(pulCount)}};
    return Mock().Call("C_GetSlotList", details, [&](Json& record) {
        return Mock().GetSlotList(tokenPresent, pSlotList, pulCount, record);
    });
}

// pApplication and Notify are only noted as null or not. OpenSession is not given them, so the
// mock has no callback to call.
PVMOCK_ENTRY CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                 CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    SlowDown("C_OpenSession");
    std::lock_guard guard(Lock());
    const Json details = {{"slot", slotID},
                          {"flags", flags},
                          {"applicationNull", pApplication == nullptr},
                          {"notifyNull", Notify == nullptr}};
    return Mock().Call("C_OpenSession", details, [&](Json& record) {
        return Mock().OpenSession(slotID, flags, phSession, record);
    });
}

// The handle goes into the details as the caller passed it, before anything checks it, so a stale
// one can be seen there too.
PVMOCK_ENTRY CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    std::lock_guard guard(Lock());
    return Mock().Call("C_CloseSession", {{"session", hSession}},
                       [&](Json&) { return Mock().CloseSession(hSession); });
}

PVMOCK_ENTRY CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    std::lock_guard guard(Lock());
    return Mock().Call("C_GetSlotInfo", {{"slot", slotID}, {"infoNull", pInfo == nullptr}},
                       [&](Json&) { return Mock().GetSlotInfo(slotID, pInfo); });
}

PVMOCK_ENTRY CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    SlowDown("C_WaitForSlotEvent");
    std::lock_guard guard(Lock());
    const Json details = {{"flags", flags}, {"reservedNull", pReserved == nullptr}};
    // The lock is held throughout, so WaitForSlotEvent must not sit waiting for an event:
    // PVMock_SetTokenPresent, which could bring one about, needs the same lock.
    return Mock().Call("C_WaitForSlotEvent", details, [&](Json& record) {
        return Mock().WaitForSlotEvent(flags, pSlot, pReserved, record);
    });
}

PVMOCK_ENTRY CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    SlowDown("C_GetTokenInfo");
    std::lock_guard guard(Lock());
    return Mock().Call("C_GetTokenInfo", {{"slot", slotID}, {"infoNull", pInfo == nullptr}},
                       [&](Json& record) {
                           const CK_RV rv = Mock().GetTokenInfo(slotID, pInfo);
                           // pInfo is read only after CKR_OK, as after an error it may be null or
                           // not filled in. The record then shows the flags that the caller was
                           // given.
                           if (rv == CKR_OK) record["flags"] = pInfo->flags;
                           return rv;
                       });
}

PVMOCK_ENTRY CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                      CK_ULONG_PTR pulCount) {
    std::lock_guard guard(Lock());
    // listNull and countIn tell the usual two calls apart: a null list asks for the number of
    // mechanisms, and the next call brings a buffer with room for countIn of them.
    const Json details = {{"slot", slotID},
                          {"listNull", pMechanismList == nullptr},
                          {"countIn", OptionalUlong(pulCount)}};
    return Mock().Call("C_GetMechanismList", details, [&](Json& record) {
        return Mock().GetMechanismList(slotID, pMechanismList, pulCount, record);
    });
}

// Takes the lock three separate times, in SlowDown, for the PIN pad's delay and for the login, and
// sleeps only in between. Another thread may close the session or pull the token during a sleep,
// so what the second step found out about hSession may no longer hold in the third.
PVMOCK_ENTRY CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                           CK_ULONG ulPinLen) {
    SlowDown("C_Login");
    // A person types the PIN on the reader meanwhile; other threads may use the module.
    unsigned delayMs = 0;
    {
        std::lock_guard guard(Lock());
        // A null pPin is how PKCS#11 asks for the PIN to be entered on the reader itself, hence
        // the pointer is passed along with the session.
        delayMs = Mock().PinPadDelayMs(hSession, pPin);
    }
    if (delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::lock_guard guard(Lock());
    // The PIN's own bytes go into the record, so that a test can compare exactly what the host
    // sent. Only test PINs belong here.
    const Json details = {{"session", hSession},
                          {"userType", userType},
                          {"pinNull", pPin == nullptr},
                          {"pinLen", ulPinLen},
                          {"pinHex", pvmock::ToHex(pPin, ulPinLen)}};
    return Mock().Call("C_Login", details,
                       [&](Json&) { return Mock().Login(hSession, userType, pPin, ulPinLen); });
}

PVMOCK_ENTRY CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    SlowDown("C_GetAttributeValue");
    std::lock_guard guard(Lock());
    // The values are left out because the buffers are output and may hold anything at this point.
    // Whether pValue is null matters, as a null one asks only for the length.
    const Json details = {{"session", hSession},
                          {"object", hObject},
                          {"template", TemplateRecord(pTemplate, ulCount, false)}};
    return Mock().Call("C_GetAttributeValue", details, [&](Json& record) {
        return Mock().GetAttributeValue(hSession, hObject, pTemplate, ulCount, record);
    });
}

PVMOCK_ENTRY CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                     CK_ULONG ulCount) {
    SlowDown("C_FindObjectsInit");
    std::lock_guard guard(Lock());
    // Here the values are recorded, since they are the search criteria. The search goes on through
    // C_FindObjects and C_FindObjectsFinal, and as each call takes the lock anew, calls from other
    // threads can come in between.
    const Json details = {{"session", hSession},
                          {"template", TemplateRecord(pTemplate, ulCount, true)}};
    return Mock().Call("C_FindObjectsInit", details, [&](Json& record) {
        return Mock().FindObjectsInit(hSession, pTemplate, ulCount, record);
    });
}

PVMOCK_ENTRY CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                 CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    SlowDown("C_FindObjects");
    std::lock_guard guard(Lock());
    // maxCount is the room in phObject. pulObjectCount is output only, so its incoming value is
    // not recorded, unlike pulCount in C_GetSlotList.
    const Json details = {{"session", hSession}, {"maxCount", ulMaxObjectCount}};
    return Mock().Call("C_FindObjects", details, [&](Json& record) {
        return Mock().FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount, record);
    });
}

PVMOCK_ENTRY CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    SlowDown("C_FindObjectsFinal");
    std::lock_guard guard(Lock());
    return Mock().Call("C_FindObjectsFinal", {{"session", hSession}},
                       [&](Json&) { return Mock().FindObjectsFinal(hSession); });
}

PVMOCK_ENTRY CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
    SlowDown("C_SignInit");
    std::lock_guard guard(Lock());
    // A null pMechanism leaves the mechanism as JSON null and paramLen out altogether, so that the
    // pointer is never followed.
    Json details = {{"session", hSession}, {"mechanism", nullptr}, {"key", hKey}};
    if (pMechanism != nullptr) {
        details["mechanism"] = pMechanism->mechanism;
        details["paramLen"] = pMechanism->ulParameterLen;
    }
    return Mock().Call("C_SignInit", details,
                       [&](Json&) { return Mock().SignInit(hSession, pMechanism, hKey); });
}

PVMOCK_ENTRY CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    SlowDown("C_Sign");
    std::lock_guard guard(Lock());
    // C_Sign is not told the mechanism, which C_SignInit received, so the entry starts as null and
    // Sign gets the record to add to. A null pSignature only asks for the signature's length;
    // otherwise sigLen is the size of the caller's buffer before the call.
    const Json details = {{"session", hSession},
                          {"mechanism", nullptr},
                          {"dataLen", ulDataLen},
                          {"dataHex", pvmock::ToHex(pData, ulDataLen)},
                          {"sigLen", OptionalUlong(pulSignatureLen)},
                          {"sigNull", pSignature == nullptr}};
    return Mock().Call("C_Sign", details, [&](Json& record) {
        return Mock().Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen, record);
    });
}

// Takes no data, so the details have none; sigLen and sigNull are taken as in C_Sign.
PVMOCK_ENTRY CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                               CK_ULONG_PTR pulSignatureLen) {
    std::lock_guard guard(Lock());
    const Json details = {{"session", hSession},
                          {"mechanism", nullptr},
                          {"sigLen", OptionalUlong(pulSignatureLen)},
                          {"sigNull", pSignature == nullptr}};
    return Mock().Call("C_SignFinal", details, [&](Json& record) {
        return Mock().SignFinal(hSession, pSignature, pulSignatureLen, record);
    });
}

PVMOCK_EXPORT void PVMock_Configure(const char* json) {
    std::lock_guard guard(Lock());
    // Null counts as the empty configuration {}. The working directory is read at the time of the
    // call and handed over with the text.
    Mock().Configure(json ? json : "{}", std::filesystem::current_path());
}

// The caller reads the text after the lock is released, so no other thread may call
// PVMock_Configure until it has been copied.
PVMOCK_EXPORT const char* PVMock_ConfigError() {
    std::lock_guard guard(Lock());
    return Mock().ConfigError().c_str();
}

// Does not go through Call, so that reading the record does not add to it. The other control
// functions keep out of it in the same way.
PVMOCK_EXPORT const char* PVMock_Calls() {
    std::lock_guard guard(Lock());
    return Mock().Calls();
}

// Needs the lock like any entry point, so a token is pulled between two calls to the mock and not
// in the middle of one.
PVMOCK_EXPORT void PVMock_SetTokenPresent(unsigned long slotId, int present) {
    std::lock_guard guard(Lock());
    Mock().SetTokenPresent(slotId, present != 0);
}

PVMOCK_EXPORT void PVMock_SetTokenFilesPresent(unsigned long slotId, int present) {
    std::lock_guard guard(Lock());
    Mock().SetTokenFilesPresent(slotId, present != 0);
}
}
