#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

// One certificate on the demo token, as the token's token.json describes it.
struct SoftHsmCert {
    std::string label;
    // The key identifier text: the CKA_ID bytes up to the first zero byte.
    std::string ckaId;
    // The CKA_ID bytes as written; none for an object written without CKA_ID.
    std::optional<Bytes> ckaIdRaw;
    std::filesystem::path certDer;
    std::filesystem::path certPem;
    // The private key's PEM file; none for the CA, whose key is not on the token.
    std::optional<std::filesystem::path> key;
    bool ca = false;

    Bytes CkaIdBytes() const;
    Bytes Der() const;
};

// A fresh SoftHSM2 token made by scripts/make-demo-token.sh in its own temporary directory, with
// the certificates "ca", "signer", "noemail" and "expired". While the object lives,
// SOFTHSM2_CONF points at the token's configuration; the destructor restores the variable and
// removes the directory. SoftHSM reads SOFTHSM2_CONF in C_Initialize, so a module that is already
// initialised keeps the token it found then.
//
// Pulling the token (Pull) moves its directory away. SoftHSM 2.6 then behaves like this:
//  - while initialised, C_GetSlotList(CK_TRUE) still lists the slot; searches on open sessions
//    succeed and find nothing; handles found before fail with CKR_OBJECT_HANDLE_INVALID
//    (C_GetAttributeValue, C_SignInit), also after Reinsert until the next C_Initialize;
//  - a new C_Initialize, after C_Finalize, fails with CKR_GENERAL_ERROR until Reinsert.
// SoftHSM never reports zero tokens: after the real tokens it always lists one slot holding an
// uninitialised token. A test that needs "no token present" or CKR_DEVICE_REMOVED uses the
// PKCS#11 test module (MockModule) instead.
class SoftHsmToken {
  public:
    static constexpr const char* kModulePath = "/usr/lib/softhsm/libsofthsm2.so";

    // Throws std::runtime_error with the script's output when the token cannot be made.
    // realLayout: the token as issued tokens are laid out (make-demo-token.sh --real).
    explicit SoftHsmToken(const std::string& pin = "123456", bool realLayout = false);
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    std::filesystem::path ConfPath() const { return dir_ / "softhsm2.conf"; }
    std::string ModulePath() const { return kModulePath; }
    const std::string& Pin() const { return pin_; }
    const std::string& Label() const { return label_; }
    const std::vector<SoftHsmCert>& Certificates() const { return certs_; }
    // Throws std::out_of_range for a label the token does not hold.
    const SoftHsmCert& Certificate(const std::string& label) const;

    void Pull();
    void Reinsert();
    bool Pulled() const { return pulled_; }

  private:
    void MakeToken(bool realLayout) const;
    void ReadDescription();

    std::filesystem::path dir_;
    std::string pin_;
    std::string label_;
    std::vector<SoftHsmCert> certs_;
    std::optional<std::string> previousConf_;
    bool pulled_ = false;
};

// Base of test suites that share one demo token, made once per suite:
//
//   class SoftHsmListing : public SoftHsmSuite {};
//   TEST_F(SoftHsmListing, FindsSigner) { ... Token().Certificate("signer") ... }
//
// When the token cannot be made, every test of the suite fails with the reason.
class SoftHsmSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { MakeSuiteToken(false); }
    static void MakeSuiteToken(bool realLayout);
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static SoftHsmToken& Token() { return *token_; }

  private:
    static std::unique_ptr<SoftHsmToken> token_;
    static std::string error_;
};

// The same with the real layout: RSA 2048 and 4096 keys, binary and unterminated CKA_IDs, a
// renewal on one key, a certificate without CKA_ID, a CA, one without KeyUsage, an expired and a
// not-yet-valid certificate, UTF-8 names.
class SoftHsmRealSuite : public SoftHsmSuite {
  protected:
    static void SetUpTestSuite() { MakeSuiteToken(true); }
};
