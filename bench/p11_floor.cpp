// The token's own share of a warm PDF signature, with nothing of the host around it: loads the
// PKCS#11 module, opens a session on the first slot with a token and logs in once. Then, for
// each line "N" on standard input, it times N rounds of what the host asks of the token per
// request (the private-key search with the host's template, then C_SignInit and C_Sign with
// CKM_SHA256_RSA_PKCS over 77 bytes, the size of the signed attributes) and prints the N
// times in nanoseconds on one line.
//
//   pvbench_p11_floor MODULE PIN KEY_ID
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kSignedBytes = 77;

[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "pvbench_p11_floor: %s\n", text.c_str());
    std::exit(2);
}

void Check(CK_RV rv, const char* call) {
    if (rv != CKR_OK) Fail(std::string(call) + " failed: 0x" + std::to_string(rv));
}

class Token {
  public:
    Token(const char* module, const std::string& pin, const std::string& keyId) : keyId_(keyId) {
        void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
        if (!handle) Fail(dlerror());
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        if (!getList) Fail("the module has no C_GetFunctionList");
        Check(getList(&p11_), "C_GetFunctionList");
        Check(p11_->C_Initialize(nullptr), "C_Initialize");
        CK_ULONG count = 0;
        Check(p11_->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        Check(p11_->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        if (count == 0) Fail("no slot with a token");
        Check(p11_->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session_),
              "C_OpenSession");
        Check(p11_->C_Login(session_, CKU_USER,
                            reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                            pin.size()),
              "C_Login");
    }

    void SearchAndSign(const std::vector<CK_BYTE>& data) {
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE keyType = CKK_RSA;
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_TOKEN, &onToken, sizeof onToken},
                                 {CKA_ID, const_cast<char*>(keyId_.c_str()), keyId_.size() + 1}};
        Check(p11_->C_FindObjectsInit(session_, search, 4), "C_FindObjectsInit");
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        Check(p11_->C_FindObjects(session_, &key, 1, &found), "C_FindObjects");
        Check(p11_->C_FindObjectsFinal(session_), "C_FindObjectsFinal");
        if (found != 1) Fail("the private key was not found");

        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE signature[1024];
        CK_ULONG length = sizeof signature;
        Check(p11_->C_SignInit(session_, &mechanism, key), "C_SignInit");
        Check(p11_->C_Sign(session_, const_cast<CK_BYTE*>(data.data()), data.size(), signature,
                           &length),
              "C_Sign");
    }

  private:
    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    std::string keyId_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) Fail("usage: pvbench_p11_floor MODULE PIN KEY_ID");
    Token token(argv[1], argv[2], argv[3]);
    std::vector<CK_BYTE> data(kSignedBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<CK_BYTE>(i * 7 + 1);

    std::string line;
    while (std::getline(std::cin, line)) {
        const long rounds = std::atol(line.c_str());
        std::string out;
        for (long i = 0; i < rounds; ++i) {
            const auto start = std::chrono::steady_clock::now();
            token.SearchAndSign(data);
            const auto end = std::chrono::steady_clock::now();
            if (i) out += ' ';
            out += std::to_string(
                std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        }
        std::cout << out << std::endl;
    }
    return 0;
}
