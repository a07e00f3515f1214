/*
 * Makes the PKCS#11 calls behind a certificate read and an RSA signature, straight through the
 * module's own function list. The constructor fills p11_ and OpenSession then sets session_, which
 * the later calls share; Login comes before SearchAndSign where the token hides private keys until
 * the user logs in. Each p11_ call goes through Check, so a failure ends the process with status 2
 * and callers have no errors to handle.
 */
#include "FloorToken.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "floor: %s\n", text.c_str());
    std::exit(2);
}

void Check(CK_RV rv, const char* call) {
    if (rv != CKR_OK) Fail(std::string(call) + " failed: 0x" + std::to_string(rv));
}

}  // namespace

FloorToken::FloorToken(const char* module) {
    // RTLD_NOW resolves the module's undefined functions here, so a missing one fails at load and
    // not in the middle of a later call. The handle is never closed, which keeps p11_ valid.
    void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (!handle) Fail(dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!getList) Fail("the module has no C_GetFunctionList");
    Check(getList(&p11_), "C_GetFunctionList");
}

void FloorToken::OpenSession() {
    Check(p11_->C_Initialize(nullptr), "C_Initialize");
    CK_ULONG count = 0;
    // A null list asks for the count alone. The second call fills the list and sets count again,
    // so the test for zero comes after it.
    Check(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(count);
    Check(p11_->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
    if (count == 0) Fail("no slot with a token");
    Check(p11_->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                              &session_),
          "C_OpenSession");
}

void FloorToken::Login(const std::string& pin) {
    Check(p11_->C_Login(session_, CKU_USER,
                        reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size()),
          "C_Login");
}

std::vector<FloorToken::Bytes> FloorToken::ReadCertificates() {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass},
                             {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                             {CKA_TOKEN, &onToken, sizeof onToken}};
    Check(p11_->C_FindObjectsInit(session_, search, 3), "C_FindObjectsInit");
    std::vector<Bytes> values;
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        Check(p11_->C_FindObjects(session_, &object, 1, &found), "C_FindObjects");
        // One handle at most is asked for, so 0 found means the search has run out.
        if (found != 1) break;
        CK_ATTRIBUTE sizes[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
        Check(p11_->C_GetAttributeValue(session_, object, sizes, 2), "C_GetAttributeValue");
        // The spare byte keeps id.data() non-null for an empty CKA_ID; a null pointer would ask
        // for the length again.
        Bytes value(sizes[0].ulValueLen), id(sizes[1].ulValueLen + 1);
        CK_ATTRIBUTE read[] = {{CKA_VALUE, value.data(), sizes[0].ulValueLen},
                               {CKA_ID, id.data(), sizes[1].ulValueLen}};
        Check(p11_->C_GetAttributeValue(session_, object, read, 2), "C_GetAttributeValue");
        value.resize(read[0].ulValueLen);
        values.push_back(std::move(value));
    }
    Check(p11_->C_FindObjectsFinal(session_), "C_FindObjectsFinal");
    return values;
}

void FloorToken::SearchAndSign(const std::string& keyId, const Bytes& data) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL onToken = CK_TRUE;
    // The identifier with its terminating zero byte, as the host matches it.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_KEY_TYPE, &keyType, sizeof keyType},
                             {CKA_TOKEN, &onToken, sizeof onToken},
                             {CKA_ID, const_cast<char*>(keyId.c_str()), keyId.size() + 1}};
    // The CKA_ID length counts the zero that c_str() guarantees: "signer" is searched for as 7
    // bytes.
    Check(p11_->C_FindObjectsInit(session_, search, 4), "C_FindObjectsInit");
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    Check(p11_->C_FindObjects(session_, &key, 1, &found), "C_FindObjects");
    // A session holds one search at a time, so this one is closed before the result is tested and
    // before the next C_FindObjectsInit.
    Check(p11_->C_FindObjectsFinal(session_), "C_FindObjectsFinal");
    if (found != 1) Fail("the private key was not found");

    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // 1024 bytes hold the signature of an RSA key of up to 8192 bits; it is dropped on return.
    CK_BYTE signature[1024];
    CK_ULONG length = sizeof signature;
    // C_Sign ends the signing operation, so each signature needs a C_SignInit of its own.
    Check(p11_->C_SignInit(session_, &mechanism, key), "C_SignInit");
    Check(
        p11_->C_Sign(session_, const_cast<CK_BYTE*>(data.data()), data.size(), signature, &length),
        "C_Sign");
}
