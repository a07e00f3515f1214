// The standard's other ways to the entry points: the table of C_GetFunctionList, and the
// interface "PKCS 11" of C_GetInterface (PKCS#11 3.0), whose table begins as the 2.x one does.
// Some makers' modules export nothing else; PVMOCK_TABLE_ONLY builds such a variant, exporting
// only C_GetFunctionList (1) or only C_GetInterface (2).

#include <p11-kit/pkcs11.h>

#include <cstring>

#include "mockp11/PVMockControl.h"

namespace {

// PKCS#11 3.0's CK_INTERFACE, which the 2.x header in use lacks.
struct Interface {
    CK_UTF8CHAR* pInterfaceName;
    void* pFunctionList;
    CK_FLAGS flags;
};

CK_FUNCTION_LIST MakeTable() {
    CK_FUNCTION_LIST table{};
    table.version = {2, 40};
    table.C_Initialize = C_Initialize;
    table.C_Finalize = C_Finalize;
    table.C_GetSlotList = C_GetSlotList;
    table.C_OpenSession = C_OpenSession;
    table.C_CloseSession = C_CloseSession;
    table.C_GetSlotInfo = C_GetSlotInfo;
    table.C_WaitForSlotEvent = C_WaitForSlotEvent;
    table.C_GetTokenInfo = C_GetTokenInfo;
    table.C_GetMechanismList = C_GetMechanismList;
    table.C_Login = C_Login;
    table.C_GetAttributeValue = C_GetAttributeValue;
    table.C_FindObjectsInit = C_FindObjectsInit;
    table.C_FindObjects = C_FindObjects;
    table.C_FindObjectsFinal = C_FindObjectsFinal;
    table.C_SignInit = C_SignInit;
    table.C_Sign = C_Sign;
    table.C_SignFinal = C_SignFinal;
    return table;
}

CK_FUNCTION_LIST table = MakeTable();
CK_UTF8CHAR interfaceName[] = "PKCS 11";
Interface pkcs11Interface{interfaceName, &table, 0};

}  // namespace

#if !defined(PVMOCK_TABLE_ONLY) || PVMOCK_TABLE_ONLY == 1
#define PVMOCK_LIST_ENTRY PVMOCK_EXPORT
#else
#define PVMOCK_LIST_ENTRY __attribute__((visibility("hidden")))
#endif
#if !defined(PVMOCK_TABLE_ONLY) || PVMOCK_TABLE_ONLY == 2
#define PVMOCK_INTERFACE_ENTRY PVMOCK_EXPORT
#else
#define PVMOCK_INTERFACE_ENTRY __attribute__((visibility("hidden")))
#endif

extern "C" {

PVMOCK_LIST_ENTRY CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &table;
    return CKR_OK;
}

// Only the interface "PKCS 11" at any version, or the default one (no name).
PVMOCK_INTERFACE_ENTRY CK_RV C_GetInterface(CK_UTF8CHAR* pInterfaceName, CK_VERSION* pVersion,
                                            Interface** ppInterface, CK_FLAGS flags) {
    if (ppInterface == nullptr) return CKR_ARGUMENTS_BAD;
    const bool named = pInterfaceName == nullptr ||
                       std::strcmp(reinterpret_cast<const char*>(pInterfaceName), "PKCS 11") == 0;
    const bool versioned = pVersion == nullptr || pVersion->major == 2;
    if (!named || !versioned || flags != 0) return CKR_ARGUMENTS_BAD;
    *ppInterface = &pkcs11Interface;
    return CKR_OK;
}
}
