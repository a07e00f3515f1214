/*
 * Drives the host against SoftHSM tokens and checks its output with the openssl tool, so
 * signatures are judged by code other than the host's own. A signing test queues the user's
 * answers first and then makes the request; the host takes the answers from the test UI, which
 * records events and PIN prompts for later checks. Signatures come back as base64 text, are
 * decoded, written to a work directory and verified there with the signer's public key or the CA
 * certificate. The PKCS#11 module is shared by the process, so both fixtures destroy the host and
 * then finalise the module after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/PVLog.h"
#include "cert/PVTools.h"
#include "host/SignedDataBuilder.h"
#include "host/TokenSigner.h"
#include "platform/Codec.h"
#include "platform/X509Certificate.h"
#include "support/HostRunner.h"
#include "support/MockModule.h"
#include "support/OpenUmask.h"
#include "support/SoftHsmExtraToken.h"
#include "support/SoftHsmToken.h"
#include "support/TempWorkDir.h"
#include "support/TestCertOpenSsl.h"
#include "support/TestCerts.h"

namespace {

// The income tax test pairs these by index with its own table of four sizes, so a change of order
// or number here needs the same change there.
const char* const kHashes[] = {"SHA1", "SHA256", "SHA384", "SHA512"};

// The cast to unsigned char is needed because tolower is undefined for negative char values. It
// turns "SHA256" into the "sha256" that openssl takes as an option, and a thumbprint into its
// lower-case spelling.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The host against the demo SoftHSM token, with signatures checked by the openssl tool.
class SoftHsmSigningTest : public SoftHsmSuite {
  protected:
    void SetUp() override {
        SoftHsmSuite::SetUp();
        dir = std::make_unique<TempWorkDir>();
        runner = std::make_unique<HostRunner>();
        ASSERT_TRUE(runner->LoadModule(SoftHsmToken::kModulePath).success);
        const SoftHsmCert& cert = Token().Certificate("signer");
        publicKey = (dir->Path() / "signer-pub.pem").string();
        // The key comes out of the certificate, not off the token, so a signature that verifies
        // with it also proves that the host used the private key belonging to this certificate.
        ASSERT_EQ(TestCertOpenSsl::Run("x509 -in '" + cert.certPem.string() +
                                       "' -pubkey -noout -out '" + publicKey + "'")
                      .exitStatus,
                  0);
        // The CMS checks pass this as -CAfile. The demo CA is no system root, so openssl could not
        // complete the signer's chain without it.
        caFile = Token().Certificate("ca").certPem.string();
    }
    void TearDown() override {
        // The host goes first, while the module is still initialised, and the work directory goes
        // after both.
        runner.reset();
        // The module is shared by every test of the process; the next one initialises it anew.
        Pkcs11Library(SoftHsmToken::kModulePath).C_Finalize(nullptr);
        dir.reset();
        SoftHsmSuite::TearDown();
    }

    // A failed or undecodable result yields empty bytes instead of stopping the test, so the
    // openssl check that follows fails as well and reports its own output.
    Bytes Decoded(const OpResult& result) {
        EXPECT_TRUE(result.success) << result.text;
        return Codec::Base64Decode(result.text).value_or(Bytes());
    }
    // The user picks the signer's row and, the first time, types the PIN.
    void PickSigner() {
        // Both answers must be queued before the request, which asks for them while it runs. Once
        // the host has logged in, the queued PIN is simply left over: the GST test queues four and
        // sees one prompt.
        runner->ui.QueueChoose("signer");
        runner->ui.QueuePin(Token().Pin());
    }
    PVNativeMessagingHost& Host() { return runner->Host(); }
    // Reads the list that an earlier request has filled, so call it after one that lists the
    // token's certificates. The records show the id as plain "signer", though the token stores it
    // with a zero byte at the end.
    std::string SignerThumbprint() {
        for (const Json& record : runner->tokens.CertList())
            if (record["CKA_ID"] == "signer") return record["CertThumbPrint"];
        ADD_FAILURE() << "no signer record";
        return "";
    }

    std::unique_ptr<TempWorkDir> dir;
    std::unique_ptr<HostRunner> runner;
    std::string publicKey, caFile;
};

TEST_F(SoftHsmSigningTest, ListsTheTokenAndHidesTheChainCertificate) {
    // Four certificates are on the token, but three are offered: the CA is kept in the list with
    // ChainCert set and gets no card. An expired certificate is still shown, marked as such.
    ASSERT_TRUE(runner->tokens.TokenOpenSession().success);
    std::vector<std::string> cards;
    for (const CertCard& card :
         runner->tokens.BuildTokenCertList(runner->selection.SelectCertDisplayListCKA_ID))
        cards.push_back(card.html);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(runner->tokens.CertList().size(), 4u);
    // A copy is sorted for the comparison, because the loop at the end needs the original order:
    // the id at index i belongs to the card at index i.
    std::vector<std::string> ids = runner->selection.SelectCertDisplayListCKA_ID;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"expired", "noemail", "signer"}));
    for (const Json& record : runner->tokens.CertList())
        EXPECT_EQ(record["ChainCert"].get<bool>(), record["CKA_ID"] == "ca") << record["CKA_ID"];
    for (size_t i = 0; i < cards.size(); ++i) {
        bool expired = runner->selection.SelectCertDisplayListCKA_ID[i] == "expired";
        EXPECT_EQ(cards[i].find("Expired: ") != std::string::npos, expired) << cards[i];
        EXPECT_EQ(cards[i].find("Valid upto: ") != std::string::npos, !expired) << cards[i];
    }
}

TEST_F(SoftHsmSigningTest, TokenHashAndSignVerifiesWithEachHash) {
    // Only a PIN is queued, since the key is asked for by its id and no certificate window takes
    // part. The one handle then serves all four signatures.
    runner->ui.QueuePin(Token().Pin());
    KeyLookup key = runner->tokens.GetTokenPvtKey("signer");
    ASSERT_TRUE(key.found) << key.text;
    // The length is given because a string built from the bare literal would end at the zero byte:
    // 16 characters before it, the zero itself and 12 after it make 29.
    Bytes data = BytesOf(std::string("data with a zero\0 byte inside", 29));
    std::string dataFile = dir->WriteBytes("data.bin", data);
    for (const char* hash : kHashes) {
        Bytes signature = Decoded(runner->tokens.TokenSignData(key.hKey, data, hash));
        std::string sigFile = dir->WriteBytes("data.sig", signature);
        auto verify = TestCertOpenSsl::Run("dgst -" + Lower(hash) + " -verify '" + publicKey +
                                           "' -signature '" + sigFile + "' '" + dataFile + "'");
        EXPECT_EQ(verify.exitStatus, 0) << hash << ": " << verify.output;
        EXPECT_NE(verify.output.find("Verified OK"), std::string::npos) << hash;
    }
}

TEST_F(SoftHsmSigningTest, RawSignatureRecoversExactlyTheDigestInfo) {
    runner->ui.QueuePin(Token().Pin());
    KeyLookup key = runner->tokens.GetTokenPvtKey("signer");
    ASSERT_TRUE(key.found);
    // The token pads and signs this value as it stands, without hashing it. The 32 bytes of 0x42
    // merely have the length of a SHA256 digest; no message belongs to them, so a check that
    // hashes a file could not be used here.
    Bytes digestInfo =
        SignedDataBuilder::DigestInfo(PVTools::GetHashOid("SHA256"), Bytes(32, 0x42));
    Bytes signature = runner->tokens.TokenSignHash(key.hKey, digestInfo);
    // An RSA signature is as long as the modulus, so 256 bytes mean a 2048-bit key.
    ASSERT_EQ(signature.size(), 256u);
    std::string recovered = (dir->Path() / "recovered.bin").string();
    // Recovering applies the public key and strips the padding, which gives back the signed bytes
    // themselves. The comparison below therefore catches a DigestInfo that was hashed again or
    // wrapped twice.
    auto verify =
        TestCertOpenSsl::Run("pkeyutl -verifyrecover -pubin -inkey '" + publicKey + "' -in '" +
                             dir->WriteBytes("hash.sig", signature) + "' -out '" + recovered + "'");
    ASSERT_EQ(verify.exitStatus, 0) << verify.output;
    EXPECT_EQ(dir->Read("recovered.bin"), std::string(digestInfo.begin(), digestInfo.end()));
}

TEST_F(SoftHsmSigningTest, GstReturnIsACmsThatCarriesTheText) {
    const std::string text = "GSTR-1 return for 07ABCDE1234F1Z5, period 112026: total 1,23,456.00";
    std::string contentFile = (dir->Path() / "content.txt").string();
    for (const char* hash : kHashes) {
        // The certificate is chosen anew for each signature, while the PIN is needed for the first
        // one only; the count after the loop proves it.
        PickSigner();
        OpResult cms = Host().GetGSTReturnSignature(text, hash);
        std::string cmsFile = dir->WriteBytes("gst.der", Decoded(cms));
        // No content is passed to openssl, so the text must be inside the CMS. The tool writes out
        // what it found there, and the file is compared with the text that was sent.
        auto verify = TestCertOpenSsl::Run("cms -verify -inform DER -in '" + cmsFile +
                                           "' -CAfile '" + caFile + "' -out '" + contentFile + "'");
        EXPECT_EQ(verify.exitStatus, 0) << hash << ": " << verify.output;
        EXPECT_EQ(dir->Read("content.txt"), text) << hash;
    }
    EXPECT_EQ(runner->ui.pinPrompts, 1) << "the PIN is asked for once per process";
}

TEST_F(SoftHsmSigningTest, PdfSignatureIsADetachedPkcs7OverTheDigest) {
    Bytes document = BytesOf("%PDF-1.7 a small document to sign\n%%EOF\n");
    std::string documentFile = dir->WriteBytes("doc.pdf", document);
    PickSigner();
    // The certificate is picked here, ahead of the loop. The signatures below name it by
    // thumbprint and so need no further choice.
    ASSERT_TRUE(Host().GetSelCertFromToken().success);
    std::string thumbprint = SignerThumbprint();
    for (const char* hash : kHashes) {
        // The host receives only the digest. The document itself goes to openssl alone, which
        // hashes it again, so the check fails if the host signed anything but this digest.
        std::string digest = Codec::Base64Encode(TestCerts::Digest(document, hash));
        // Drops the events of the selection above and of earlier rounds, so that the count of
        // "show" covers this signature alone.
        runner->ui.events.clear();
        OpResult first = Host().GetPdfSignature(digest, thumbprint.c_str(), hash);
        std::string sigFile = dir->WriteBytes("pdf.p7s", Decoded(first));
        // The -binary option matters: without it openssl turns the document's line feeds into CR
        // LF before hashing, and the digest would no longer match.
        auto verify = TestCertOpenSsl::Run("cms -verify -inform DER -in '" + sigFile +
                                           "' -binary -content '" + documentFile + "' -CAfile '" +
                                           caFile + "' -out /dev/null");
        EXPECT_EQ(verify.exitStatus, 0) << hash << ": " << verify.output;
        EXPECT_EQ(std::count(runner->ui.events.begin(), runner->ui.events.end(), "show"), 0)
            << "no window for a PDF signature";
        // RSA signing with PKCS#1 v1.5 padding uses no random bytes, so the same digest, key and
        // hash must give the same text twice.
        EXPECT_EQ(Host().GetPdfSignature(digest, thumbprint.c_str(), hash).text, first.text)
            << "deterministic";
    }
    // The digest has a valid length for SHA256, so the refusal comes from the thumbprint: it is
    // compared with regard to case. The rfind at position 0 tests that the message starts with
    // this text.
    OpResult otherCase = Host().GetPdfSignature(Codec::Base64Encode(Bytes(32, 1)),
                                                Lower(thumbprint).c_str(), "SHA256");
    EXPECT_FALSE(otherCase.success);
    EXPECT_EQ(otherCase.text.rfind("GetPdfSignature - Certificate Thumbprint Not Found", 0), 0u);
}

TEST_F(SoftHsmSigningTest, IncomeTaxSignatureRecoversTheDigestInfoOfEachHash) {
    // Digest lengths of 20, 32, 48 and 64 bytes plus the DER around them: 13 bytes for SHA1, whose
    // OID is four bytes shorter, and 17 for the others. That leaves no room for NULL parameters
    // after the OID.
    const size_t expected[] = {33, 49, 65, 81};
    for (size_t i = 0; i < 4; ++i) {
        Bytes digest = TestCerts::Digest(BytesOf("ITR-V"), kHashes[i]);
        PickSigner();
        OpResult first =
            Host().GetITReturnSignature(Codec::Base64Encode(digest), "ABCDE1234F", kHashes[i]);
        // The first request has logged in already, so the second needs a choice but no PIN.
        runner->ui.QueueChoose("signer");
        OpResult otherPan =
            Host().GetITReturnSignature(Codec::Base64Encode(digest), "ZZZZZ9999Z", kHashes[i]);
        EXPECT_EQ(first.text, otherPan.text) << "the PAN takes no part in the signature";
        std::string recovered = (dir->Path() / "it.bin").string();
        auto verify = TestCertOpenSsl::Run("pkeyutl -verifyrecover -pubin -inkey '" + publicKey +
                                           "' -in '" + dir->WriteBytes("it.sig", Decoded(first)) +
                                           "' -out '" + recovered + "'");
        ASSERT_EQ(verify.exitStatus, 0) << verify.output;
        // The expected value is built with the host's own DigestInfo, so the size check beside it
        // is what pins the encoding independently.
        Bytes digestInfo = SignedDataBuilder::DigestInfo(PVTools::GetHashOid(kHashes[i]), digest);
        EXPECT_EQ(digestInfo.size(), expected[i]);
        EXPECT_EQ(dir->Read("it.bin"), std::string(digestInfo.begin(), digestInfo.end()))
            << kHashes[i];
    }
}

TEST_F(SoftHsmSigningTest, AuthTokenSignatureVerifiesOverTheExactText) {
    const std::string authToken = "auth-7f3a9c-2026-12-18T16:00:00Z";
    // The file holds the bytes of the token with no line end added. openssl hashes the file, so a
    // host that trimmed, decoded or extended the text would fail here.
    std::string tokenFile = dir->WriteBytes("auth.txt", BytesOf(authToken));
    for (const char* hash : kHashes) {
        PickSigner();
        Bytes signature = Decoded(Host().SignAuthToken(authToken, hash));
        auto verify = TestCertOpenSsl::Run(
            "dgst -" + Lower(hash) + " -verify '" + publicKey + "' -signature '" +
            dir->WriteBytes("auth.sig", signature) + "' '" + tokenFile + "'");
        EXPECT_EQ(verify.exitStatus, 0) << hash << ": " << verify.output;
    }
}

// An empty text is an empty message to sign, never a null buffer: the token refuses that and
// keeps the operation open, and every later signature of the session would fail.
TEST_F(SoftHsmSigningTest, EmptyTextsAreSignedAndLaterSignaturesStillWork) {
    // The JSON member that carries the text differs by action; for the GST return it is called
    // "hash" although it holds the text itself.
    struct Case {
        const char* action;
        const char* member;
    };
    const Case cases[] = {{"GSTReturnSign", "hash"}, {"SignAuthToken", "authToken"}};
    std::string contentFile = (dir->Path() / "content.txt").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // The order is the point: the second text is signed in the same host session after the
        // empty one, and would fail if the empty one had left a signing operation open.
        for (const std::string text : {"", "after the empty one"}) {
            PickSigner();
            OpResult result = Host().ProcessInMessage(
                Json{{"action", c.action}, {c.member, text}, {"hashAlgorithm", "SHA256"}});
            std::string signed_ = dir->WriteBytes("signed.bin", Decoded(result));
            std::string textFile = dir->WriteBytes("text.txt", BytesOf(text));
            // The two actions answer in different formats: a CMS that contains its text, and a
            // bare RSA signature that needs the text in a file of its own.
            TestCertOpenSsl::Result verify =
                std::string(c.action) == "GSTReturnSign"
                    ? TestCertOpenSsl::Run("cms -verify -inform DER -in '" + signed_ +
                                           "' -CAfile '" + caFile + "' -out '" + contentFile + "'")
                    : TestCertOpenSsl::Run("dgst -sha256 -verify '" + publicKey + "' -signature '" +
                                           signed_ + "' '" + textFile + "'");
            EXPECT_EQ(verify.exitStatus, 0) << "'" << text << "': " << verify.output;
        }
    }
}

TEST_F(SoftHsmSigningTest, DispatcherNormalisesTheAlgorithmName) {
    PickSigner();
    // The request goes through the dispatcher because the name is normalised there: "SHA-256" has
    // to arrive as the algorithm that openssl prints as sha256.
    OpResult cms = Host().ProcessInMessage(
        Json{{"action", "GSTReturnSign"}, {"hash", "normalised"}, {"hashAlgorithm", "SHA-256"}});
    std::string cmsFile = dir->WriteBytes("gst.der", Decoded(cms));
    auto print = TestCertOpenSsl::Run("cms -cmsout -print -inform DER -in '" + cmsFile + "'");
    EXPECT_NE(print.output.find("sha256"), std::string::npos) << print.output;
    EXPECT_EQ(TestCertOpenSsl::Run("cms -verify -inform DER -in '" + cmsFile + "' -CAfile '" +
                                   caFile + "' -out /dev/null")
                  .exitStatus,
              0);
}

TEST_F(SoftHsmSigningTest, UnsupportedAlgorithmIsReportedAfterTheWindowClosed) {
    PickSigner();
    OpResult result = Host().GetGSTReturnSignature("text", "MD5");
    EXPECT_FALSE(result.success);
    // The whole message is compared, including the two spaces after "Error".
    EXPECT_EQ(result.text, "Error  in GetGSTReturnSignature(): Unsupported hash algorithm");
    ASSERT_FALSE(runner->ui.events.empty());
    // The last event must be "hide", so the window is gone by the time the error is returned, and
    // the log shows that building the CMS was not begun.
    EXPECT_EQ(runner->ui.events.back(), "hide");
    EXPECT_EQ(dir->Log().find("Entered GenCMSSign"), std::string::npos);
}

// SoftHSM counts a PIN of any length as a wrong one; the host sends none shorter than the token's
// least, and asks again in place after a wrong one.
TEST_F(SoftHsmSigningTest, WrongPinThenTheRightOneSigns) {
    AppLogLevel = DEBUG;
    runner->ui.QueueChoose("signer");
    // Three prompts follow. "12" is below the minimum of 4 and is turned down without a login,
    // "000000" reaches the token and fails, and the third PIN succeeds.
    for (const std::string& pin : {std::string("12"), std::string("000000"), Token().Pin()})
        runner->ui.QueuePin(pin);
    const std::string text = "wrong, then right";
    Bytes signature = Decoded(Host().SignAuthToken(text, "SHA256"));
    auto verify = TestCertOpenSsl::VerifySha256(publicKey, dir->WriteBytes("auth.sig", signature),
                                                dir->WriteBytes("auth.txt", BytesOf(text)));
    EXPECT_EQ(verify.exitStatus, 0) << verify.output;
    ASSERT_EQ(runner->ui.prompts.size(), 3u);
    // Each prompt tells why the PIN before it was refused, so the reason for "12" stands in prompt
    // 1 and the one for "000000" in prompt 2.
    EXPECT_EQ(runner->ui.prompts[1].retry, PinPrompt::Retry::WrongLength);
    EXPECT_EQ(runner->ui.prompts[1].minPinLength, 4u);
    EXPECT_EQ(runner->ui.prompts[1].maxPinLength, 255u);
    EXPECT_EQ(runner->ui.prompts[2].retry, PinPrompt::Retry::WrongPin);
    EXPECT_EQ(runner->ui.prompts[2].tries, PinPrompt::Tries::CountLow);
    const std::string log = dir->Log();
    // Finds the first failed login and then searches on from just behind it. No second hit means
    // that one wrong PIN in all was sent to the token.
    const size_t failed = log.find("[CKR_ERROR in C_Login]");
    EXPECT_NE(failed, std::string::npos);
    EXPECT_EQ(log.find("[CKR_ERROR in C_Login]", failed + 1), std::string::npos)
        << "only the PIN of an allowed length was tried";
}

TEST_F(SoftHsmSigningTest, CancelAfterAWrongPinAnswersTheLogin) {
    runner->ui.QueueChoose("signer");
    runner->ui.QueuePin("000000");
    // The second prompt finds no PIN queued, which counts as a cancel. The answer is then the
    // error of the failed login, where 0xA0 is CKR_PIN_INCORRECT.
    EXPECT_EQ(Host().SignAuthToken("never signed", "SHA256").text,
              "Error in GetTokenPvtKey(): [CKR_ERROR in C_Login] ErrCode = 0x000000A0.");
    EXPECT_EQ(runner->ui.prompts.size(), 2u);
    // The next request asks again, warned by the token, and the right PIN signs.
    PickSigner();
    EXPECT_TRUE(Host().SignAuthToken("signed", "SHA256").success);
    ASSERT_EQ(runner->ui.prompts.size(), 3u);
    // The low count is the token's state and outlives the request, while the retry reason belongs
    // to one request and starts again at None.
    EXPECT_EQ(runner->ui.prompts[2].tries, PinPrompt::Tries::CountLow);
    EXPECT_EQ(runner->ui.prompts[2].retry, PinPrompt::Retry::None);
}

TEST_F(SoftHsmSigningTest, DebugFilesAndLogNeverHoldThePin) {
    // In force before the first request, and so while the files whose modes are checked below are
    // created.
    OpenUmask umask;
    AppLogLevel = DEBUG;
    PickSigner();
    OpResult cms = Host().GetGSTReturnSignature("debug copy", "SHA256");
    ASSERT_TRUE(cms.success);
    EXPECT_EQ(dir->Read(TokenSigner::kCmsDebugFile), cms.text);
    // Each kind of request writes its own debug file: the GST return has left the CMS copy, and
    // the PKCS#7 copy appears only with the PDF signature below.
    EXPECT_FALSE(dir->Exists(TokenSigner::kPkcs7DebugFile));
    std::string thumbprint = SignerThumbprint();
    OpResult pdf =
        Host().GetPdfSignature(Codec::Base64Encode(Bytes(32, 7)), thumbprint.c_str(), "SHA256");
    ASSERT_TRUE(pdf.success);
    EXPECT_EQ(dir->Read(TokenSigner::kPkcs7DebugFile), pdf.text);
    std::string log = dir->Log();
    // Proves that the login was logged at all; otherwise the missing PIN in the next check would
    // mean nothing.
    EXPECT_NE(log.find("PKCS11 Operation [OK] C_Login"), std::string::npos);
    EXPECT_EQ(log.find(Token().Pin()), std::string::npos) << "the PIN is in the DEBUG log";
    for (const char* name :
         {TokenSigner::kCmsDebugFile, TokenSigner::kPkcs7DebugFile, kLogFileName})
        EXPECT_EQ(OpenUmask::ModeOf(dir->Path() / name), 0600u) << name;

    AppLogLevel = INFO;
    // The copy from the DEBUG part has to go first, or the check below would find that one instead
    // of showing that INFO writes none.
    std::filesystem::remove(dir->Path() / TokenSigner::kCmsDebugFile);
    runner->ui.QueueChoose("signer");
    ASSERT_TRUE(Host().GetGSTReturnSignature("no copy", "SHA256").success);
    EXPECT_FALSE(dir->Exists(TokenSigner::kCmsDebugFile));
}

}  // namespace

namespace {

// A real token that has seen no wrong PIN and has no keypad: the dialog names it and the
// certificate and says nothing of tries.
TEST_F(SoftHsmSigningTest, PinDialogOfATokenThatReportsNothing) {
    PickSigner();
    OpResult signature = Host().SignAuthToken("softhsm prompt", "SHA256");
    ASSERT_TRUE(signature.success) << signature.text;
    ASSERT_EQ(runner->ui.prompts.size(), 1u);
    const PinPrompt& prompt = runner->ui.prompts[0];
    EXPECT_EQ(prompt.token, Token().Label());
    const Bytes der = Token().Certificate("signer").Der();
    std::string error;
    std::optional<X509Certificate> cert = X509Certificate::FromDer(der.data(), der.size(), error);
    ASSERT_TRUE(cert) << error;
    EXPECT_EQ(prompt.certificate, cert->SubjectCN());
    // Without this, two empty names would pass the comparison above.
    EXPECT_FALSE(prompt.certificate.empty());
    EXPECT_EQ(prompt.tries, PinPrompt::Tries::NotReported);
    EXPECT_EQ(prompt.TriesText(), "");
    EXPECT_FALSE(prompt.pinPad);
    EXPECT_FALSE(prompt.thisSignatureOnly);
}

}  // namespace

namespace {

// A SoftHSM token of its own beside the demo token, whose key wants the PIN again for each
// signature; every slot is offered.
class SoftHsmPerSignatureTest : public ::testing::Test {
  protected:
    // Both tokens exist before the host loads the module. The log level is set before any request,
    // because SigningCalls reads lines that report successful calls.
    void SetUp() override {
        token = std::make_unique<SoftHsmToken>();
        always = std::make_unique<SoftHsmExtraToken>(*token, "Always", "5555", "always", "Ravi Rao",
                                                     true);
        dir = std::make_unique<TempWorkDir>();
        AppLogLevel = DEBUG;
        runner = std::make_unique<HostRunner>();
        ASSERT_TRUE(runner->LoadModule(SoftHsmToken::kModulePath).success);
        runner->Host().UseAllSlots(true);
    }
    void TearDown() override {
        runner.reset();
        Pkcs11Library(SoftHsmToken::kModulePath).C_Finalize(nullptr);
        dir.reset();
    }
    // The calls of the logins and the signatures, in the order the log has them.
    std::vector<std::string> SigningCalls() {
        std::vector<std::string> calls;
        std::istringstream log(dir->Log());
        // A failed call has no [OK] and is left out. Matching the end of the line keeps the names
        // apart: a line ending in "C_SignInit" does not end in "C_Sign", so no call is counted
        // twice.
        for (std::string line; std::getline(log, line);)
            for (const char* fn : {"C_Login", "C_SignInit", "C_Sign"})
                if (line.ends_with(std::string("PKCS11 Operation [OK] ") + fn)) calls.push_back(fn);
        return calls;
    }

    // The order matters at the end: members are destroyed in reverse, so the extra token goes
    // before the token it was made from.
    std::unique_ptr<SoftHsmToken> token;
    std::unique_ptr<SoftHsmExtraToken> always;
    std::unique_ptr<TempWorkDir> dir;
    std::unique_ptr<HostRunner> runner;
};

TEST_F(SoftHsmPerSignatureTest, EachSignatureAsksOnceTheFirstWithTheLogin) {
    const std::string text = "one PIN per signature";
    for (size_t i = 1; i <= 2; ++i) {
        runner->ui.QueueChoose("always", "Token: Always");
        runner->ui.QueuePin(always->Pin());
        OpResult signature = runner->Host().SignAuthToken(text, "SHA256");
        ASSERT_TRUE(signature.success) << signature.text;
        auto verify = TestCertOpenSsl::VerifySha256(
            always->PublicKeyPem().string(),
            dir->WriteBytes("auth.sig", *Codec::Base64Decode(signature.text)),
            dir->WriteBytes("auth.txt", BytesOf(text)));
        EXPECT_EQ(verify.exitStatus, 0) << verify.output;
        EXPECT_EQ(runner->ui.prompts.size(), i) << "one dialog for signature " << i;
    }
    // The first dialog is that of the login, and its PIN serves the first signature too: the log
    // shows two logins before the first C_Sign, but one prompt. The second signature finds the
    // session logged in and asks for itself alone.
    EXPECT_FALSE(runner->ui.prompts[0].thisSignatureOnly);
    EXPECT_TRUE(runner->ui.prompts[1].thisSignatureOnly);
    // SoftHSM signs with such a key only after a login for the operation: one between each
    // C_SignInit and its C_Sign.
    EXPECT_EQ(SigningCalls(),
              (std::vector<std::string>{"C_Login", "C_SignInit", "C_Login", "C_Sign", "C_SignInit",
                                        "C_Login", "C_Sign"}));
}

}  // namespace
