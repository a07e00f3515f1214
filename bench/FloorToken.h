#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

// The token as the floors use it: the PKCS#11 calls the host makes, with nothing around them.
class FloorToken {
  public:
    using Bytes = std::vector<CK_BYTE>;

    // Loads the module and takes its function list, as the host does at start-up.
    explicit FloorToken(const char* module);

    // C_Initialize, the slots with a token, and a read-write session on the first of them.
    void OpenSession();
    void Login(const std::string& pin);
    // The value of every X.509 certificate on the token, as the host reads them for its list:
    // one search, the objects taken one at a time, CKA_VALUE and CKA_ID sized, then read.
    std::vector<Bytes> ReadCertificates();
    // The private-key search with the host's 4-attribute template, then C_SignInit and C_Sign
    // with CKM_SHA256_RSA_PKCS.
    void SearchAndSign(const std::string& keyId, const Bytes& data);

  private:
    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
};
