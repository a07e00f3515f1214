/*
 * Loads a PKCS#11 library and fills the F_ pointers the rest of the host calls through. Load first
 * looks up each entry point by its exported name; if a required one is missing, it replaces the
 * whole set from the module's function table and checks again. Success or failure comes back as a
 * result with a text that is also logged, and a null pointer afterwards marks an optional entry
 * point the module lacks.
 */
#include "token/Pkcs11Module.h"

#include <dlfcn.h>

#include <stdexcept>

#include "app/PVLog.h"

namespace {

// Fn is deduced from the member passed in, so the symbol gets the type of its own pointer. A
// missing symbol stores null, which is what CompleteEntryPoints and the callers of optional entry
// points test for.
template <typename Fn>
void Resolve(void* handle, const char* name, Fn& target) {
    target = reinterpret_cast<Fn>(dlsym(handle, name));
}

// PKCS#11 3.0's interface record and its entry point, which the 2.x header in use lacks. The
// table of the interface "PKCS 11" begins as the 2.x function list does.
struct Pkcs11Interface {
    // The module hands out a pointer to its own record, so the order and types of these fields
    // must match the standard's layout.
    CK_UTF8CHAR* pInterfaceName;
    void* pFunctionList;
    CK_FLAGS flags;
};
using GetInterfaceFn = CK_RV (*)(CK_UTF8CHAR*, CK_VERSION*, Pkcs11Interface**, CK_FLAGS);

// The module's own table of entry points, by the standard's routes: the 3.0 interface, then
// the 2.x function list; null when the module offers neither.
const CK_FUNCTION_LIST* FunctionTable(void* handle) {
    // The null version asks for the module's default one and the flags of 0 demand no special
    // feature. The name is a local array because the parameter is not const. A refusal, or a
    // record without a table, falls through to the 2.x route.
    if (auto getInterface = reinterpret_cast<GetInterfaceFn>(dlsym(handle, "C_GetInterface"))) {
        CK_UTF8CHAR name[] = "PKCS 11";
        Pkcs11Interface* found = nullptr;
        if (getInterface(name, nullptr, &found, 0) == CKR_OK && found && found->pFunctionList)
            return static_cast<const CK_FUNCTION_LIST*>(found->pFunctionList);
    }
    if (auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"))) {
        CK_FUNCTION_LIST* list = nullptr;
        if (getList(&list) == CKR_OK && list) return list;
    }
    return nullptr;
}

}  // namespace

// Gives false with a text for the user when the library cannot be opened or stays incomplete.
OpResult Pkcs11Module::Load(const std::string& path) {
    try {
        LogTextToFile("Start TokenManager()", DEBUG);
        handle = dlopen(path.c_str(), RTLD_LAZY);
        if (!handle) {
            // dlerror clears its message once read, so it is called a single time and the pointer
            // kept for the test and the log.
            const char* why = dlerror();
            LogTextToFile(why ? why : "", DEBUG);
            std::string text = "Could not load Smartcard or Token driver from path: " + path +
                               ", exiting Penvault Extension Host... \n\nPut the file in "
                               "application folder with name 'PVTokenDriver.so' and try again.";
            LogTextToFile(text, INFO);
            return {false, text};
        }
        Resolve(handle, "C_Initialize", F_Initialize);
        Resolve(handle, "C_Finalize", F_Finalize);
        Resolve(handle, "C_GetSlotList", F_GetSlotList);
        Resolve(handle, "C_OpenSession", F_OpenSession);
        Resolve(handle, "C_Login", F_Login);
        Resolve(handle, "C_GetTokenInfo", F_GetTokenInfo);
        Resolve(handle, "C_GetMechanismList", F_GetMechanismList);
        Resolve(handle, "C_WaitForSlotEvent", F_WaitForSlotEvent);
        Resolve(handle, "C_GetAttributeValue", F_GetAttributeValue);
        Resolve(handle, "C_FindObjectsInit", F_FindObjectsInit);
        Resolve(handle, "C_FindObjects", F_FindObjects);
        Resolve(handle, "C_FindObjectsFinal", F_FindObjectsFinal);
        Resolve(handle, "C_SignInit", F_SignInit);
        Resolve(handle, "C_Sign", F_Sign);
        Resolve(handle, "C_SignFinal", F_SignFinal);
        // The table is consulted when a required name is missing; a module that lacks just
        // optional names keeps what was resolved and never gets here.
        if (!CompleteEntryPoints()) {
            // Modules that export only the standard's tables still serve.
            if (const CK_FUNCTION_LIST* table = FunctionTable(handle)) TakeTable(*table);
        }
        // Checked anew, because there may have been no table, or one with null entries.
        if (!CompleteEntryPoints()) {
            std::string text = "Could not load Smartcard or Token driver from path: " + path +
                               ", the library lacks PKCS#11 entry points; exiting Penvault "
                               "Extension Host...";
            LogTextToFile(text, INFO);
            // Makes Loaded() answer false, although dlopen itself succeeded.
            handle = nullptr;
            return {false, text};
        }
        LogTextToFile("TokenManager() all statements SUCCESSFUL", DEBUG);
        std::string text = "Token Drivers Loaded from " + path;
        LogTextToFile(text, INFO);
        return {true, text};
    } catch (const std::exception& e) {
        std::string text =
            std::string("Error in Load Tokan Driver Lib: ") + e.what() + " :: " + path;
        if (const char* why = dlerror()) text += std::string(" - ") + why;
        LogTextToFile(text, EXCEPTION);
        return {false, text};
    }
}

// Overwrites even the pointers already found by name, so that calls do not mix two sources.
// Entries past the 2.x part of a 3.0 table are not touched, which is why one type serves both.
void Pkcs11Module::TakeTable(const CK_FUNCTION_LIST& table) {
    LogTextToFile("Token driver lacks named entry points, taking its function table", DEBUG);
    F_Initialize = table.C_Initialize;
    F_Finalize = table.C_Finalize;
    F_GetSlotList = table.C_GetSlotList;
    F_OpenSession = table.C_OpenSession;
    F_Login = table.C_Login;
    F_GetTokenInfo = table.C_GetTokenInfo;
    F_GetMechanismList = table.C_GetMechanismList;
    F_WaitForSlotEvent = table.C_WaitForSlotEvent;
    F_GetAttributeValue = table.C_GetAttributeValue;
    F_FindObjectsInit = table.C_FindObjectsInit;
    F_FindObjects = table.C_FindObjects;
    F_FindObjectsFinal = table.C_FindObjectsFinal;
    F_SignInit = table.C_SignInit;
    F_Sign = table.C_Sign;
    F_SignFinal = table.C_SignFinal;
}

// Tests the entry points the host cannot do without. Token info, mechanism list and slot events
// are left out on purpose of being optional: their callers have to test for null.
bool Pkcs11Module::CompleteEntryPoints() const {
    // C_SignFinal is never called, so a module without it still serves.
    return F_Initialize && F_Finalize && F_GetSlotList && F_OpenSession && F_Login &&
           F_GetAttributeValue && F_FindObjectsInit && F_FindObjects && F_FindObjectsFinal &&
           F_SignInit && F_Sign;
}
