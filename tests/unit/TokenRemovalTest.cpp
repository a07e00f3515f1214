#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Codec.h"
#include "support/HostRunner.h"
#include "support/MockModule.h"
#include "support/SoftHsmToken.h"
#include "support/TempWorkDir.h"
#include "support/TestCerts.h"

namespace {

constexpr const char* kAuthToken = "auth-token-5c1e";

using Answer = HostRunner::Answer;

std::string AuthRequest() {
    return Json{{"action", "SignAuthToken"}, {"authToken", kAuthToken}, {"nonce", "auth"}}.dump();
}

std::string SelectRequest() { return R"({"action":"GetSelCertFromToken","nonce":"select"})"; }

bool SignedByCertificate(const Bytes& der, const std::string& base64) {
    const unsigned char* at = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &at, static_cast<long>(der.size())), X509_free);
    std::optional<Bytes> signature = Codec::Base64Decode(base64);
    return cert && signature &&
           VerifiesWith(X509_get0_pubkey(cert.get()), CKM_SHA256_RSA_PKCS, BytesOf(kAuthToken),
                        *signature);
}

// A host on the demo SoftHSM token whose token directory the test moves away and back.
class SoftHsmRemovalTest : public SoftHsmSuite {
  protected:
    void SetUp() override {
        SoftHsmSuite::SetUp();
        dir = std::make_unique<TempWorkDir>();
        host = std::make_unique<HostRunner>();
        ASSERT_TRUE(host->LoadModule(SoftHsmToken::kModulePath).success);
    }
    void TearDown() override {
        host.reset();
        // The module is shared by every test of the process; the next one initialises it anew.
        Pkcs11Library(SoftHsmToken::kModulePath).C_Finalize(nullptr);
        dir.reset();
        SoftHsmSuite::TearDown();
    }
    // The user picks the signer whenever asked and types the PIN the first time.
    void UserPicksSigner(int times) {
        for (int i = 0; i < times; ++i) host->ui.QueueChoose("signer");
        host->ui.QueuePin(Token().Pin());
    }
    std::vector<std::string> SigningRequests() {
        std::string thumbprint;
        for (const Json& record : host->tokens.CertList())
            if (record["CKA_ID"] == "signer") thumbprint = record["CertThumbPrint"];
        EXPECT_FALSE(thumbprint.empty()) << "the signer is not listed";
        const std::string digest = Codec::Base64Encode(TestCerts::Digest(BytesOf("doc"), "SHA256"));
        return {
            Json{{"action", "PdfSignFromToken"}, {"hash", digest}, {"certThumbPrint", thumbprint}}
                .dump(),
            Json{{"action", "GSTReturnSign"}, {"hash", "GSTR-3B 032024"}}.dump(),
            Json{{"action", "ITReturnSign"}, {"hash", digest}, {"PAN", "ABCDE1234F"}}.dump(),
            AuthRequest()};
    }
    void ExpectListsAndSigns() {
        UserPicksSigner(2);
        std::vector<Answer> answers = host->Answers({SelectRequest(), AuthRequest()});
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].status, 1) << answers[0].result;
        EXPECT_NE(answers[0].result.find("\"CKA_ID\":\"signer\""), std::string::npos)
            << answers[0].result;
        EXPECT_EQ(answers[1].status, 1) << answers[1].result;
        EXPECT_TRUE(SignedByCertificate(Token().Certificate("signer").Der(), answers[1].result));
        EXPECT_EQ(host->tokens.State(), TOKEN_LOGEDIN);
    }

    std::unique_ptr<TempWorkDir> dir;
    std::unique_ptr<HostRunner> host;
};

// SoftHSM fails C_Initialize while the token is away, and the host finalises nothing it did not
// initialise, so the reinserted token is opened afresh by the next request.
TEST_F(SoftHsmRemovalTest, TokenAwayAtTheFirstRequestIsFoundOnceBack) {
    Token().Pull();
    std::vector<Answer> away = host->Answers({SelectRequest()});
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0].status, 0);
    EXPECT_EQ(away[0].result, "PVHost Error: [CKR_ERROR in C_Initialize] ErrCode = 0x00000005.");
    EXPECT_EQ(host->tokens.State(), TOKEN_NOT_FOUND);
    EXPECT_TRUE(host->ui.rows.empty());

    Token().Reinsert();
    ExpectListsAndSigns();
}

// SoftHSM keeps listing a token whose files went away, and its open session finds nothing: the
// request is answered with the missing key. A token that holds no certificate any more has lost
// what it listed, so the next request starts the module again, which SoftHSM refuses until the
// files are back; then the token lists and signs in the same host.
TEST_F(SoftHsmRemovalTest, TokenWhoseFilesWentIsLookedForAfreshOnceBack) {
    ExpectListsAndSigns();
    Token().Pull();
    std::vector<Answer> away = host->Answers(SigningRequests());
    ASSERT_EQ(away.size(), 4u);
    EXPECT_EQ(away[0].result, "PVHost Error: Private Key NOT Found");
    EXPECT_EQ(host->tokens.State(), TOKEN_NOT_FOUND);
    EXPECT_TRUE(host->ui.rows.empty());
    for (size_t i = 1; i < away.size(); ++i)
        EXPECT_EQ(away[i].result,
                  "PVHost Error: [CKR_ERROR in C_Initialize] ErrCode = 0x00000005.");

    Token().Reinsert();
    ExpectListsAndSigns();
    EXPECT_EQ(host->ui.pinPrompts, 2) << "a fresh start logs in again";
}

// The files go between the key lookup and the signature: SoftHSM refuses the key it has just
// found, and would find it no more until it is initialised again.
TEST_F(SoftHsmRemovalTest, FilesThatGoDuringTheSignatureAreLookedForAfreshOnceBack) {
    ExpectListsAndSigns();
    OpResult signature = host->Host().Access().Call([this](TokenManager& tokens) {
        KeyLookup key = tokens.GetTokenPvtKey("signer");
        EXPECT_TRUE(key.found) << key.text;
        Token().Pull();
        return tokens.TokenSignData(key.hKey, BytesOf(kAuthToken), "SHA256");
    });
    EXPECT_EQ(
        signature.text,
        "Error  in TokenSignData(): [CKR_ERROR in CKA_ALWAYS_AUTHENTICATE - C_GetAttributeValue] "
        "ErrCode = 0x00000082.");
    EXPECT_EQ(host->tokens.State(), TOKEN_NOT_FOUND);
    EXPECT_TRUE(host->tokens.CertList().empty());
    EXPECT_TRUE(host->ui.rows.empty()) << "the next request reads the token again";

    Token().Reinsert();
    ExpectListsAndSigns();
}

// The PKCS#11 test module reports a pulled token as PKCS#11 asks (CKR_DEVICE_REMOVED on the open
// session, no slot with a token), so the host recovers by itself.
class MockRemovalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signer = TestCerts::Make({.commonName = "Asha Verma", .email = "asha@example.in"});
        mock.Configure(MockConfigBuilder()
                           .Slot(1, "1234")
                           .Certificate(signer.der, CkaIdOf("signer"))
                           .PrivateKey(signer.key.get(), CkaIdOf("signer"))
                           .Build());
        ASSERT_TRUE(host.LoadModule(MockModule::Path()).success);
    }
    std::vector<Answer> SelectAndSign() {
        host.ui.QueueChoose("signer");
        host.ui.QueueChoose("signer");
        host.ui.QueuePin("1234");
        return host.Answers({SelectRequest(), AuthRequest()});
    }

    TempWorkDir dir;
    MockModule mock;
    HostRunner host;
    TestCerts::Cert signer;
};

TEST_F(MockRemovalTest, PulledTokenFailsItsRequestAndIsUsedAgainOnceBack) {
    for (const Answer& answer : SelectAndSign()) EXPECT_EQ(answer.status, 1) << answer.result;
    mock.SetTokenPresent(1, false);
    host.ui.QueueChoose("signer");
    std::vector<Answer> away = host.Answers({AuthRequest()});
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0].result,
              "PVHost Error: Error in GetTokenPvtKey(): [CKR_ERROR in GetTokenPvtKey - "
              "C_FindObjectsInit] ErrCode = 0x00000032.");
    EXPECT_EQ(host.tokens.State(), TOKEN_NOT_FOUND);
    EXPECT_TRUE(host.ui.rows.empty());

    // Still away: the next request finds no token and says so.
    host.ui.QueueChoose("signer");
    std::vector<Answer> still = host.Answers({SelectRequest()});
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0].result, "PVHost Error: No slot with token attached.");

    mock.SetTokenPresent(1, true);
    std::vector<Answer> back = SelectAndSign();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].status, 1) << back[0].result;
    EXPECT_EQ(back[1].status, 1) << back[1].result;
    EXPECT_TRUE(SignedByCertificate(signer.der, back[1].result));
    EXPECT_EQ(host.tokens.State(), TOKEN_LOGEDIN);
}

// The list was read while the token was there; it is pulled before the first signature. The
// user must not be asked for a PIN that no token can take.
TEST_F(MockRemovalTest, PinIsAskedForOnlyOnceTheTokenAnswers) {
    host.ui.QueueChoose("signer");
    std::vector<Answer> listed = host.Answers({SelectRequest()});
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0].status, 1) << listed[0].result;
    ASSERT_EQ(host.tokens.State(), TOKEN_SESSION_OPEN);
    mock.SetTokenPresent(1, false);
    host.ui.QueueChoose("signer");
    host.ui.QueuePin("1234");
    std::vector<Answer> away = host.Answers({AuthRequest()});
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0].result,
              "PVHost Error: Error in GetTokenPvtKey(): [CKR_ERROR in TokenLogin - "
              "C_FindObjectsInit] ErrCode = 0x00000032.");
    EXPECT_EQ(host.ui.pinPrompts, 0);
    EXPECT_EQ(host.tokens.State(), TOKEN_NOT_FOUND);
    EXPECT_TRUE(host.tokens.CertList().empty()) << "the whole list goes with the token";
}

// The test module keeps a token in files as SoftHSM does (PVMock_SetTokenFilesPresent), and the
// host recovers from their going in the same way.
TEST_F(MockRemovalTest, TokenWhoseFilesWentIsLookedForAfreshOnceBack) {
    for (const Answer& answer : SelectAndSign()) EXPECT_EQ(answer.status, 1) << answer.result;
    mock.SetTokenFilesPresent(1, false);
    host.ui.QueueChoose("signer");
    std::vector<Answer> away = host.Answers({AuthRequest(), SelectRequest()});
    ASSERT_EQ(away.size(), 2u);
    EXPECT_EQ(away[0].result, "PVHost Error: Private Key NOT Found");
    EXPECT_EQ(away[1].result, "PVHost Error: [CKR_ERROR in C_Initialize] ErrCode = 0x00000005.");

    mock.SetTokenFilesPresent(1, true);
    std::vector<Answer> back = SelectAndSign();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].status, 1) << back[1].result;
    EXPECT_TRUE(SignedByCertificate(signer.der, back[1].result));
}

TEST_F(MockRemovalTest, FilesThatGoDuringTheSignatureAreLookedForAfreshOnceBack) {
    for (const Answer& answer : SelectAndSign()) EXPECT_EQ(answer.status, 1) << answer.result;
    OpResult signature = host.Host().Access().Call([this](TokenManager& tokens) {
        KeyLookup key = tokens.GetTokenPvtKey("signer");
        EXPECT_TRUE(key.found) << key.text;
        mock.SetTokenFilesPresent(1, false);
        return tokens.TokenSignData(key.hKey, BytesOf(kAuthToken), "SHA256");
    });
    EXPECT_EQ(
        signature.text,
        "Error  in TokenSignData(): [CKR_ERROR in CKA_ALWAYS_AUTHENTICATE - C_GetAttributeValue] "
        "ErrCode = 0x00000082.");
    EXPECT_EQ(host.tokens.State(), TOKEN_NOT_FOUND);

    mock.SetTokenFilesPresent(1, true);
    std::vector<Answer> back = SelectAndSign();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].status, 1) << back[1].result;
    EXPECT_TRUE(SignedByCertificate(signer.der, back[1].result));
}

}  // namespace
