#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "platform/OpResult.h"

// The token maker's PKCS#11 module, loaded at run time. It stays loaded for the life of the
// process: the token session outlives every request.
class Pkcs11Module {
  public:
    OpResult Load(const std::string& path);
    bool Loaded() const { return handle != nullptr; }

    void* handle = nullptr;
    CK_C_Initialize F_Initialize = nullptr;
    CK_C_Finalize F_Finalize = nullptr;
    CK_C_GetSlotList F_GetSlotList = nullptr;
    CK_C_OpenSession F_OpenSession = nullptr;
    CK_C_Login F_Login = nullptr;
    // Optional: without it the host knows nothing of the token's label, PIN counter or keypad.
    CK_C_GetTokenInfo F_GetTokenInfo = nullptr;
    // Optional: without it every mechanism is taken to be offered, and the token tells at
    // C_SignInit.
    CK_C_GetMechanismList F_GetMechanismList = nullptr;
    // Optional, and called only with CKF_DONT_BLOCK: a call that blocks could not be given up.
    CK_C_WaitForSlotEvent F_WaitForSlotEvent = nullptr;
    CK_C_GetAttributeValue F_GetAttributeValue = nullptr;
    CK_C_FindObjectsInit F_FindObjectsInit = nullptr;
    CK_C_FindObjects F_FindObjects = nullptr;
    CK_C_FindObjectsFinal F_FindObjectsFinal = nullptr;
    CK_C_SignInit F_SignInit = nullptr;
    CK_C_Sign F_Sign = nullptr;
    CK_C_SignFinal F_SignFinal = nullptr;

  private:
    bool CompleteEntryPoints() const;
    // Every entry point from the module's function table, as one consistent set.
    void TakeTable(const CK_FUNCTION_LIST& table);
};
