#include "token/Pkcs11Module.h"

#include <dlfcn.h>

#include <stdexcept>

#include "app/PVLog.h"

namespace {

template <typename Fn>
void Resolve(void* handle, const char* name, Fn& target) {
    target = reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

OpResult Pkcs11Module::Load(const std::string& path) {
    try {
        LogTextToFile("Start TokenManager()", DEBUG);
        handle = dlopen(path.c_str(), RTLD_LAZY);
        if (!handle) {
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
        Resolve(handle, "C_GetAttributeValue", F_GetAttributeValue);
        Resolve(handle, "C_FindObjectsInit", F_FindObjectsInit);
        Resolve(handle, "C_FindObjects", F_FindObjects);
        Resolve(handle, "C_FindObjectsFinal", F_FindObjectsFinal);
        Resolve(handle, "C_SignInit", F_SignInit);
        Resolve(handle, "C_Sign", F_Sign);
        Resolve(handle, "C_SignFinal", F_SignFinal);
        if (!CompleteEntryPoints()) {
            std::string text = "Could not load Smartcard or Token driver from path: " + path +
                               ", the library lacks PKCS#11 entry points; exiting Penvault "
                               "Extension Host...";
            LogTextToFile(text, INFO);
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

bool Pkcs11Module::CompleteEntryPoints() const {
    // C_SignFinal is never called, so a module without it still serves.
    return F_Initialize && F_Finalize && F_GetSlotList && F_OpenSession && F_Login &&
           F_GetAttributeValue && F_FindObjectsInit && F_FindObjects && F_FindObjectsFinal &&
           F_SignInit && F_Sign;
}
