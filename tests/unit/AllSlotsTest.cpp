/*
 * Checks the host with several tokens present at once: which certificates it lists, which token it
 * logs in to and what happens when a token disappears or cannot be read. One fixture uses real
 * SoftHSM tokens and lets the openssl tool judge the signatures; the other uses the test module,
 * which can drop tokens, inject faults and record calls. A test queues the row to choose and the
 * PIN, calls a host method, then looks at the result and at the rows, cards and PIN prompts the
 * runner's window recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/PVLog.h"
#include "platform/Codec.h"
#include "support/HostRunner.h"
#include "support/MockModule.h"
#include "support/SoftHsmExtraToken.h"
#include "support/SoftHsmToken.h"
#include "support/TempWorkDir.h"
#include "support/TestCertOpenSsl.h"
#include "support/TestCerts.h"

namespace {

// The search goes on one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Several SoftHSM tokens in one configuration: the demo token ("Penvault Demo": ca, signer,
// noemail, expired), "Second", whose certificate repeats the demo signer's key identifier, and
// "Third". Signatures are checked by the openssl tool with each token's own certificate.
class AllSlotsSoftHsmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The demo token comes first because the extra tokens are made from it. As members are
        // destroyed in reverse order, it also outlives them.
        token = std::make_unique<SoftHsmToken>();
        second =
            std::make_unique<SoftHsmExtraToken>(*token, "Second", "2222", "signer", "Meera Iyer");
        third = std::make_unique<SoftHsmExtraToken>(*token, "Third", "3333", "third", "Karan Shah");
        dir = std::make_unique<TempWorkDir>();
        // Must follow the TempWorkDir, whose constructor sets the level to INFO. One test below
        // looks for the detailed log lines of opening a session.
        AppLogLevel = DEBUG;
        runner = std::make_unique<HostRunner>();
        ASSERT_TRUE(runner->LoadModule(SoftHsmToken::kModulePath).success);
    }
    // The runner goes first, while its module and working directory are still there. C_Finalize
    // then ends the module's state in this process: SoftHSM reads its configuration in
    // C_Initialize, so without this the next test could keep seeing this test's tokens.
    void TearDown() override {
        runner.reset();
        Pkcs11Library(SoftHsmToken::kModulePath).C_Finalize(nullptr);
        dir.reset();
    }

    PVNativeMessagingHost& Host() { return runner->Host(); }
    // A failed result is reported here without stopping the test. Text that is not valid Base64
    // becomes empty bytes, which leaves the complaint to the signature check that follows.
    Bytes Decoded(const OpResult& result) {
        EXPECT_TRUE(result.success) << result.text;
        return Codec::Base64Decode(result.text).value_or(Bytes());
    }
    // The text signed with SignAuthToken verifies with the public key.
    void ExpectAuthTokenSignedBy(const std::string& publicKey) {
        // The caller queues the row, and the PIN if a login is due, before calling this. The host
        // returns the signature in Base64; the raw bytes and the text go into files because the
        // openssl tool reads both from disk.
        const std::string text = "auth-token-for-several-tokens";
        Bytes signature = Decoded(Host().SignAuthToken(text, "SHA256"));
        auto verify =
            TestCertOpenSsl::VerifySha256(publicKey, dir->WriteBytes("auth.sig", signature),
                                          dir->WriteBytes("auth.txt", BytesOf(text)));
        EXPECT_EQ(verify.exitStatus, 0) << verify.output;
    }
    // The demo token offers certificates but no separate public key file, so the key is taken out
    // of the signer's certificate. The file lies in the test's working directory and goes away
    // with it.
    std::string DemoPublicKey() {
        std::string key = (dir->Path() / "demo-pub.pem").string();
        TestCertOpenSsl::Run("x509 -in '" + token->Certificate("signer").certPem.string() +
                             "' -pubkey -noout -out '" + key + "'");
        return key;
    }
    // Returns the first record whose subject contains the text. It reads the list the host already
    // holds, so a listing or signing call must have come before.
    std::string ThumbprintOf(const std::string& subjectPart) {
        for (const Json& record : runner->tokens.CertList())
            if (JsonText(record, "SelCertSubject").find(subjectPart) != std::string::npos)
                return JsonText(record, "CertThumbPrint");
        ADD_FAILURE() << "no record of " << subjectPart;
        return "";
    }

    std::unique_ptr<SoftHsmToken> token;
    std::unique_ptr<SoftHsmExtraToken> second, third;
    std::unique_ptr<TempWorkDir> dir;
    std::unique_ptr<HostRunner> runner;
};

TEST_F(AllSlotsSoftHsmTest, EveryTokensCertificatesEachCardNamingItsToken) {
    // Set before the first call that lists certificates, so that the list is built from all slots.
    Host().UseAllSlots(true);
    runner->ui.QueueChoose("third", "Token: Third");
    OpResult chosen = Host().GetSelCertFromToken();
    ASSERT_TRUE(chosen.success) << chosen.text;
    EXPECT_NE(chosen.text.find("Karan Shah"), std::string::npos);
    EXPECT_EQ(Json::parse(chosen.text)["CKA_ID"], "third");
    // Three offered on the demo token (its CA is hidden), one on each of the others.
    ASSERT_EQ(runner->ui.rows.size(), 5u);
    // The list itself still contains the CA that the window hides: four certificates on the demo
    // token and one on each of the other two.
    EXPECT_EQ(runner->tokens.CertList().size(), 6u);
    // The trailing " (" makes the label match to its end, so a longer label with the same
    // beginning would not be counted.
    for (const char* name : {"Token: Penvault Demo (", "Token: Second (", "Token: Third ("})
        EXPECT_EQ(std::count_if(
                      runner->ui.rows.begin(), runner->ui.rows.end(),
                      [&](const std::string& row) { return row.find(name) != std::string::npos; }),
                  std::string(name) == "Token: Penvault Demo (" ? 3 : 1)
            << name;
    for (const std::string& row : runner->ui.rows) {
        EXPECT_EQ(Count(row, "Token: "), 1u) << row;
        EXPECT_LT(row.find("Token: "), row.rfind("</div>")) << "inside the card: " << row;
    }
    EXPECT_EQ(runner->ui.pinPrompts, 0) << "listing needs no PIN";
}

TEST_F(AllSlotsSoftHsmTest, EachTokensCertificateSignsWithThatTokensLogin) {
    Host().UseAllSlots(true);
    const std::string caFile = token->Certificate("ca").certPem.string();
    // The second token's certificate has the same key identifier as the demo signer's: the row
    // chosen decides, and the login is the second token's, with its own PIN.
    runner->ui.QueueChoose("signer", "Token: Second");
    // The PINs of the tokens differ, so a login to the demo token with this one would fail. The
    // public key then shows whose private key signed.
    runner->ui.QueuePin(second->Pin());
    ExpectAuthTokenSignedBy(second->PublicKeyPem().string());
    EXPECT_EQ(runner->ui.pinPrompts, 1);

    runner->ui.QueueChoose("signer", "Token: Penvault Demo");
    runner->ui.QueuePin(token->Pin());
    const std::string text = "GSTR-3B return, several tokens";
    std::string cms =
        dir->WriteBytes("gst.der", Decoded(Host().GetGSTReturnSignature(text, "SHA256")));
    // No content file is given, so the signed text must be inside the CMS structure. The tool
    // checks the signer's chain up to the demo CA and writes the text out for the comparison
    // below.
    auto verify =
        TestCertOpenSsl::Run("cms -verify -inform DER -in '" + cms + "' -CAfile '" + caFile +
                             "' -out '" + (dir->Path() / "out.txt").string() + "'");
    EXPECT_EQ(verify.exitStatus, 0) << verify.output;
    EXPECT_EQ(dir->Read("out.txt"), text);
    EXPECT_EQ(runner->ui.pinPrompts, 2) << "the other token asks for its own PIN";

    runner->ui.QueueChoose("third", "Token: Third");
    runner->ui.QueuePin(third->Pin());
    ExpectAuthTokenSignedBy(third->PublicKeyPem().string());

    // A PDF signature finds its certificate on whichever token holds it, without the window.
    Bytes document = BytesOf("%PDF-1.7 signed on the second token\n%%EOF\n");
    // The host receives only the digest of the document, so the signature cannot contain the
    // document itself. The tool gets it through -content, and -binary keeps it from converting the
    // line endings, which would change the digest.
    std::string digest = Codec::Base64Encode(TestCerts::Digest(document, "SHA256"));
    // The second token has been logged in to before, but two other tokens have been used since, so
    // its PIN is needed again.
    runner->ui.QueuePin(second->Pin());
    // The thumbprint comes from the list built by the earlier calls. The temporary string lives
    // until the whole expression ends, so the pointer stays valid during the call.
    std::string p7s = dir->WriteBytes(
        "pdf.p7s",
        Decoded(Host().GetPdfSignature(digest, ThumbprintOf("Meera Iyer").c_str(), "SHA256")));
    verify = TestCertOpenSsl::Run("cms -verify -inform DER -in '" + p7s + "' -binary -content '" +
                                  dir->WriteBytes("doc.pdf", document) + "' -CAfile '" +
                                  second->CertPem().string() + "' -out /dev/null");
    EXPECT_EQ(verify.exitStatus, 0) << verify.output;
    // One prompt for each change of token: Second, demo, Third, and Second again.
    EXPECT_EQ(runner->ui.pinPrompts, 4);
}

TEST_F(AllSlotsSoftHsmTest, ATokenRemovedLeavesTheOthersWorking) {
    Host().UseAllSlots(true);
    // Leaves the host logged in to the third token, so the token removed next is not the one in
    // use.
    runner->ui.QueueChoose("third", "Token: Third");
    runner->ui.QueuePin(third->Pin());
    ExpectAuthTokenSignedBy(third->PublicKeyPem().string());

    second->Remove();
    runner->ui.QueueChoose("signer", "Token: Penvault Demo");
    runner->ui.QueuePin(token->Pin());
    ExpectAuthTokenSignedBy(DemoPublicKey());
    // The demo token was used in between, so going back to the third token takes its PIN once
    // more.
    runner->ui.QueueChoose("third", "Token: Third");
    runner->ui.QueuePin(third->Pin());
    ExpectAuthTokenSignedBy(third->PublicKeyPem().string());

    // The removed token's row is still listed: signing with it fails and signs nothing.
    runner->ui.QueueChoose("signer", "Token: Second");
    // No PIN is queued: the call has to fail before any login, because the slot's token is gone.
    OpResult gone = Host().SignAuthToken("text", "SHA256");
    EXPECT_FALSE(gone.success);
    EXPECT_EQ(gone.text, "Error in GetTokenPvtKey(): No slot with token attached.");
    // The failure must not leave the host stuck; a signature with a remaining token works straight
    // after it.
    runner->ui.QueueChoose("signer", "Token: Penvault Demo");
    runner->ui.QueuePin(token->Pin());
    ExpectAuthTokenSignedBy(DemoPublicKey());
}

// The label of the token in the first slot that SoftHSM lists with a token.
std::string FirstTokenLabel() {
    // Runs a complete cycle from C_Initialize to C_Finalize of its own. It must be called before
    // the host opens a session, since a module that is already initialised does not answer CKR_OK,
    // and C_Finalize would end the host's sessions.
    Pkcs11Library module(SoftHsmToken::kModulePath);
    EXPECT_EQ(module.C_Initialize(nullptr), CKR_OK);
    // Eight entries are enough: the three tokens plus the slot with an uninitialised token that
    // SoftHSM adds. With too little room C_GetSlotList would return an error.
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    EXPECT_EQ(module.C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    auto getTokenInfo = reinterpret_cast<CK_C_GetTokenInfo>(module.Symbol("C_GetTokenInfo"));
    CK_TOKEN_INFO info{};
    EXPECT_EQ(getTokenInfo(slots[0], &info), CKR_OK);
    module.C_Finalize(nullptr);
    // The label is a field of 32 bytes padded with blanks and has no terminating zero, so the
    // length is given. For "Third" the last character that is not a blank is at index 4, and five
    // characters are kept. A label of blanks only gives an empty string, because npos + 1 is 0.
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

TEST_F(AllSlotsSoftHsmTest, WithoutTheSettingOnlyTheFirstSlotAsBefore) {
    // The test does not assume which token SoftHSM lists first; it asks and derives the expected
    // identifier, PIN, key and row count from the answer. This comes before the host's first call,
    // which initialises the module itself.
    const std::string first = FirstTokenLabel();
    struct Expected {
        std::string ckaId, pin, publicKey;
        size_t rows;
    };
    // "Second" and "Third" hold one certificate each. The demo token offers three, as its CA is
    // hidden.
    const Expected expected =
        first == "Second"  ? Expected{"signer", second->Pin(), second->PublicKeyPem(), 1}
        : first == "Third" ? Expected{"third", third->Pin(), third->PublicKeyPem(), 1}
                           : Expected{"signer", token->Pin(), DemoPublicKey(), 3};
    runner->ui.QueueChoose(expected.ckaId);
    runner->ui.QueuePin(expected.pin);
    ExpectAuthTokenSignedBy(expected.publicKey);
    EXPECT_EQ(runner->ui.rows.size(), expected.rows) << "the first slot's token only: " << first;
    // With a single token in play, the rows do not name it.
    for (const std::string& row : runner->ui.rows)
        EXPECT_EQ(row.find("Token: "), std::string::npos) << row;
    const std::string log = dir->Log();
    const char* const opening[] = {
        "Entering TokenOpenSession()",          "PKCS11 Operation [OK] C_Initialize",
        "Trying to Get Token Slot List",        "PKCS11 Operation [OK] C_GetSlotList",
        "Found slots with the token attached.", "Get the slots list.",
        "PKCS11 Operation [OK] C_GetSlotList",  "PKCS11 Operation [OK] C_OpenSession",
        "Exiting Method TokenOpenSession()"};
    size_t at = 0;
    for (const char* line : opening) {
        // Each search starts where the previous line was found, so the lines must appear in this
        // order, though others may stand between them. C_GetSlotList is expected twice; as other
        // lines are searched for in between, the second search cannot end at the first occurrence.
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in order:\n" << log;
    }
    // Listing and signing share one session: the signature does not open the token a second time.
    EXPECT_EQ(Count(log, "Entering TokenOpenSession()"), 1u);
    // These texts belong to the listing of several slots and must not appear while the setting is
    // off.
    EXPECT_EQ(log.find("left out"), std::string::npos);
    EXPECT_EQ(log.find("Certificates of slot"), std::string::npos);
}

// Tokens pulled out as only the test module can: each session of the pulled token answers
// CKR_DEVICE_REMOVED, and the slot no longer lists a token.
class AllSlotsMockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each certificate gets its own key, while the identifier below is "key" on all three
        // tokens. Only the signature therefore shows which token was really used.
        for (int i = 0; i < 3; ++i)
            certs.push_back(
                TestCerts::Make({.commonName = "Signer " + std::to_string(i + 1), .keyIndex = i}));
        MockConfigBuilder config;
        for (int i = 0; i < 3; ++i) {
            // Slots count from 10, PINs and labels from 1: i = 1 gives slot 11 with PIN "pin2" and
            // label "Token 2".
            config.Slot(10 + i, "pin" + std::to_string(i + 1))
                .TokenInfo("Token " + std::to_string(i + 1), "S" + std::to_string(i + 1),
                           CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED)
                .Certificate(certs[i].der, CkaIdOf("key"))
                .PrivateKey(certs[i].key.get(), CkaIdOf("key"));
        }
        mock.Configure(config.Build());
        ASSERT_TRUE(runner.LoadModule(MockModule::Path()).success);
        runner.Host().UseAllSlots(true);
    }

    // Signs the text with the row of the token's card and checks the signature with its key.
    bool SignsWith(int token) {
        // `token` is an index from 0, so SignsWith(2) chooses the card of "Token 3" in slot 12 and
        // queues "pin3". The check uses that token's own key, so a signature made on another token
        // gives false.
        runner.ui.QueueChoose("key", "Token: Token " + std::to_string(token + 1) + " (");
        runner.ui.QueuePin("pin" + std::to_string(token + 1));
        OpResult signature = runner.Host().SignAuthToken("text", "SHA256");
        if (!signature.success) return false;
        return VerifiesWith(certs[token].key.get(), CKM_SHA256_RSA_PKCS, BytesOf("text"),
                            Codec::Base64Decode(signature.text).value_or(Bytes()));
    }
    // Returns the slots of the successful logins in call order. A C_Login record is matched by its
    // session, so the slot is looked up from the C_OpenSession that returned this handle. Going
    // through the calls in order keeps this right when a handle is used again, as the later
    // opening replaces the earlier one.
    std::vector<CK_SLOT_ID> LoginSlots() {
        std::vector<CK_SLOT_ID> slots;
        std::map<CK_SESSION_HANDLE, CK_SLOT_ID> opened;
        for (const auto& call : mock.Calls()) {
            if (call["fn"] == "C_OpenSession" && call["rv"] == CKR_OK)
                opened[call["session"].get<CK_SESSION_HANDLE>()] = call["slot"];
            if (call["fn"] == "C_Login" && call["rv"] == CKR_OK)
                slots.push_back(opened[call["session"].get<CK_SESSION_HANDLE>()]);
        }
        return slots;
    }

    // Members are destroyed in reverse order, so the runner goes before the mock, and the working
    // directory goes last.
    TempWorkDir dir;
    MockModule mock;
    HostRunner runner;
    std::vector<TestCerts::Cert> certs;
};

TEST_F(AllSlotsMockTest, SameKeyIdentifierOnEveryTokenSignsWithTheChosenOne) {
    EXPECT_TRUE(SignsWith(2));
    EXPECT_TRUE(SignsWith(0));
    EXPECT_TRUE(SignsWith(1));
    // Indexes 2, 0 and 1 are slots 12, 10 and 11. Comparing the whole list also shows that there
    // was one login per signature and none for listing.
    EXPECT_EQ(LoginSlots(), (std::vector<CK_SLOT_ID>{12, 10, 11}));
    EXPECT_EQ(runner.ui.rows.size(), 3u);
}

TEST_F(AllSlotsMockTest, APulledTokenLeavesTheOthersWorking) {
    EXPECT_TRUE(SignsWith(1));
    // Slot 11 is "Token 2", which the signature above has just used, so the pulled token is the
    // one with the open session.
    mock.SetTokenPresent(11, false);
    EXPECT_TRUE(SignsWith(0)) << "another token, while the pulled one held the session";
    EXPECT_TRUE(SignsWith(2));
    // Its row can still be chosen, because the signatures in between did not drop the token from
    // the list. No PIN is queued, as the error comes before a login.
    runner.ui.QueueChoose("key", "Token: Token 2 (");
    OpResult gone = runner.Host().SignAuthToken("text", "SHA256");
    EXPECT_EQ(gone.text, "Error in GetTokenPvtKey(): No slot with token attached.");
    EXPECT_TRUE(SignsWith(2)) << "and again after the failure";
}

TEST_F(AllSlotsMockTest, APulledTokenWithTheSessionIsLeftOutOfTheNextList) {
    EXPECT_TRUE(SignsWith(2));
    // Here the pulled token holds the session and its own row is chosen next, unlike the test
    // above, where another token is used first.
    mock.SetTokenPresent(12, false);
    // The session's token is gone: the list is emptied and built again without it.
    runner.ui.QueueChoose("key", "Token: Token 3 (");
    EXPECT_FALSE(runner.Host().SignAuthToken("text", "SHA256").success);
    EXPECT_TRUE(SignsWith(0));
    // Two of the three tokens remain after the list is built again.
    EXPECT_EQ(runner.ui.rows.size(), 2u);
    for (const std::string& row : runner.ui.rows)
        EXPECT_EQ(row.find("Token: Token 3"), std::string::npos);
}

TEST_F(AllSlotsMockTest, AnUnreadableTokenIsLeftOutAndLogged) {
    // The line about the slot left out has to appear at the INFO level already, without the debug
    // output.
    AppLogLevel = INFO;
    // Replaces the three slots from SetUp with two. The first needs no private key, since its
    // certificate never reaches the window.
    MockConfigBuilder config;
    config.Slot(1).Certificate(certs[0].der, CkaIdOf("key"));
    config.Slot(2)
        .Certificate(certs[1].der, CkaIdOf("key"))
        .PrivateKey(certs[1].key.get(), CkaIdOf("key"));
    // The first slot's search fails, the second slot's goes through.
    config.Fault("C_FindObjectsInit", CKR_DEVICE_ERROR, 0, 1);
    mock.Configure(config.Build());
    runner.ui.QueueChoose("key", "Signer 2");
    runner.ui.QueuePin("1234");
    OpResult signature = runner.Host().SignAuthToken("text", "SHA256");
    EXPECT_TRUE(signature.success) << signature.text;
    // Only the second slot's certificate is offered, and signing with it works although the first
    // slot failed.
    EXPECT_EQ(runner.ui.rows.size(), 1u);
    // The log names the slot, the failed call and its code; CKR_DEVICE_ERROR is 0x30, written with
    // eight hexadecimal digits.
    EXPECT_NE(dir.Log().find("Slot 1 left out: [CKR_ERROR in BuildTokenCertList - "
                             "C_FindObjectsInit] ErrCode = 0x00000030."),
              std::string::npos)
        << dir.Log();
}

TEST_F(AllSlotsMockTest, NoTokenReadableFailsAsOneTokenWould) {
    // With a single slot that cannot be searched there is nothing left to offer, so the error
    // itself comes back as the result and no empty list is shown.
    mock.Configure(MockConfigBuilder()
                       .Slot(1)
                       .Certificate(certs[0].der, CkaIdOf("key"))
                       .Fault("C_FindObjectsInit", CKR_DEVICE_ERROR)
                       .Build());
    OpResult chosen = runner.Host().GetSelCertFromToken();
    EXPECT_FALSE(chosen.success);
    EXPECT_NE(chosen.text.find("[CKR_ERROR in BuildTokenCertList - C_FindObjectsInit] ErrCode = "
                               "0x00000030."),
              std::string::npos)
        << chosen.text;
    EXPECT_FALSE(runner.ui.shown) << "the window is put back";
}

}  // namespace

namespace {

// One person's certificates on two tokens (an old token and its replacement): the cards tell
// the two apart by their dates and serial numbers, as well as by their tokens.
TEST_F(AllSlotsMockTest, OneSubjectOnTwoTokensShowsTheSerialNumbers) {
    // Has the same subject as the certificate in slot 10, and also its key, as both use key 0. The
    // serial number is set so that the card's text is known: 0xA1 appears as "A1".
    const TestCerts::Cert older = TestCerts::Make({.commonName = "Signer 1", .serial = 0xA1});
    MockConfigBuilder config;
    config.Slot(10, "pin1")
        .Certificate(certs[0].der, CkaIdOf("key"))
        .Slot(11, "pin2")
        .Certificate(older.der, CkaIdOf("key"))
        .Certificate(certs[2].der, CkaIdOf("other"));
    mock.Configure(config.Build());
    // Only the cards matter here, so the choice is cancelled and the result of the call is not
    // looked at.
    runner.ui.QueueCancel();
    runner.Host().GetSelCertFromToken();
    ASSERT_EQ(runner.ui.cards.size(), 3u);
    // This certificate took its serial number from the process-wide counter, so its value depends
    // on what ran before and only the label is checked.
    EXPECT_NE(runner.ui.cards[0].text.find(", Serial: "), std::string::npos)
        << runner.ui.cards[0].text;
    EXPECT_NE(runner.ui.cards[1].text.find(", Serial: A1, Token: "), std::string::npos)
        << runner.ui.cards[1].text;
    // The third certificate is the only one with its subject, so its card shows no serial number,
    // even though it shares a token with one that does.
    EXPECT_EQ(runner.ui.cards[2].text.find("Serial"), std::string::npos);
}

}  // namespace
