/*
 * Runs the host's signing actions against a PKCS#11 test module and compares the returned text
 * with the calls the module recorded. Answers for the certificate window and the PIN are queued
 * before an action, and the action then takes them. Income tax hashes, login tokens and GST texts
 * are signed with the card the user chooses, while a PDF digest names its certificate by a
 * thumbprint that must already be listed. Many tests check the order of refusals: what fails
 * before a window, before the login, or before the token signs.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/PVLog.h"
#include "cert/PVTools.h"
#include "host/SignedDataBuilder.h"
#include "host/TokenSigner.h"
#include "platform/Codec.h"
#include "support/DerTree.h"
#include "support/TokenFixture.h"

namespace {

// The module records its data in lower-case hex, so expected values are brought to the same form.
// The cast to unsigned char is needed because tolower is undefined for negative values.
std::string Hex(const Bytes& bytes) {
    std::string hex = Codec::HexEncode(bytes);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// The actions on the PKCS#11 test module, with the user choosing the signer's card.
class SigningActionsTest : public TokenFixture {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        // Lets debug lines into the log, as some tests search it for a line and one relies on a
        // line being absent.
        AppLogLevel = DEBUG;
    }
    PVNativeMessagingHost& Host() { return runner.Host(); }
    // Must run before the action, because the choice and the PIN are answers waiting for it.
    void Choose() {
        runner.ui.QueueChoose("signer");
        runner.ui.QueuePin(kPin);
    }
    // Lists the token through a first certificate request, as the browser does first.
    const Json& Records() {
        // This request uses up a choice of its own, so an action that shows the window afterwards
        // needs another one queued.
        Choose();
        EXPECT_TRUE(Host().GetSelCertFromToken().success);
        return runner.tokens.CertList();
    }
    std::string Thumbprint() { return JsonText(Records()[0], "CertThumbPrint"); }
    // Changes the first record of the listing that the host signs from.
    void EditFirstRecord(const std::function<void(Json&)>& edit) {
        // Works on a copy and hands it back, so the change counts only after KeepListing. The
        // listing must hold a record already, which is why callers get the thumbprint first.
        TokenListing listing = Host().Access().Listing();
        edit(listing.records[0]);
        Host().Access().KeepListing(listing);
    }
    // An empty result shows that the token was never asked to sign.
    Json Signed() { return CallsOf("C_Sign"); }
};

TEST_F(SigningActionsTest, IncomeTaxHashIsWrappedInTheDigestInfoWithoutNull) {
    Bytes hash(32, 0xAB);
    Choose();
    OpResult result = Host().GetITReturnSignature(Codec::Base64Encode(hash), "PAN", "SHA256");
    ASSERT_TRUE(result.success) << result.text;
    Json sign = Signed().at(0);
    EXPECT_EQ(CallsOf("C_SignInit").at(0)["mechanism"], CKM_RSA_PKCS);
    // CKM_RSA_PKCS pads its input but does not hash it, so the host has to add the algorithm
    // header itself: 17 bytes plus the 32 of the hash give 49.
    EXPECT_EQ(sign["dataLen"], 49);
    EXPECT_EQ(sign["dataHex"],
              "302f300b0609608648016503040201"
              "0420" +
                  Hex(hash));
    Bytes digestInfo = SignedDataBuilder::DigestInfo(PVTools::GetHashOid("SHA256"), hash);
    EXPECT_TRUE(VerifiesWith(signer.key.get(), CKM_RSA_PKCS, digestInfo,
                             *Codec::Base64Decode(result.text)));
    EXPECT_NE(dir.Log().find("SignHash() RSA Signature: " + result.text), std::string::npos);
}

// A digest whose length is not its algorithm's can never verify: refused before any window.
TEST_F(SigningActionsTest, DigestOfTheWrongLengthIsRefusedBeforeTheWindow) {
    struct Case {
        const char* algorithm;
        size_t length;
        const char* text;
    };
    const Case cases[] = {
        {"SHA256", 5,
         "A SHA256 hash is 32 bytes long, but this one is 5 bytes; nothing was signed."},
        {"SHA256", 20,
         "A SHA256 hash is 32 bytes long, but this one is 20 bytes; nothing was signed."},
        {"SHA1", 32, "A SHA1 hash is 20 bytes long, but this one is 32 bytes; nothing was signed."},
        {"SHA512", 48,
         "A SHA512 hash is 64 bytes long, but this one is 48 bytes; nothing was signed."}};
    for (const Case& c : cases) {
        // Cleared for each case, so a window that one case opened is not blamed on the next.
        runner.ui.events.clear();
        std::string digest = Codec::Base64Encode(Bytes(c.length, 0x11));
        OpResult it = Host().GetITReturnSignature(digest, "", c.algorithm);
        EXPECT_EQ(it.text, std::string("Error  in GetITReturnSignature(): ") + c.text);
        // "any" is no listed thumbprint, yet the length message comes back: the length is checked
        // before the list is searched.
        OpResult pdf = Host().GetPdfSignature(digest, "any", c.algorithm);
        EXPECT_EQ(pdf.text, std::string("Error  in GetPDFSignature(): ") + c.text);
        EXPECT_TRUE(runner.ui.events.empty()) << c.algorithm << " " << c.length;
        EXPECT_EQ(runner.ui.pinPrompts, 0);
    }
    EXPECT_TRUE(CallsOf("C_Sign").empty());
}

TEST_F(SigningActionsTest, UnknownKeyWinsOverAnUnsupportedAlgorithm) {
    OpenAndLogIn();
    TokenSigner tokenSigner(runner.tokens);
    // Calls the signer directly with two faults at once. A missing key is an ordinary failed
    // result, while an unsupported algorithm throws, and only once the key has been found.
    OpResult result =
        tokenSigner.SignHash({"nobody", CkaIdOf("nobody"), "", 0, {}}, Bytes(32, 1), "MD5");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text, "Private Key NOT Found");
    EXPECT_THROW(
        tokenSigner.SignHash({"signer", CkaIdOf("signer"), Codec::Base64Encode(signer.der), 0, {}},
                             Bytes(32, 1), "MD5"),
        std::runtime_error);
}

TEST_F(SigningActionsTest, IncomeTaxUnsupportedAlgorithmFailsAfterTheLogin) {
    Choose();
    // Names are case-sensitive, so "sha256" is unknown. The length check does not stop it, and the
    // error comes only after one PIN prompt.
    OpResult result = Host().GetITReturnSignature(Codec::Base64Encode(Bytes(32, 1)), "", "sha256");
    EXPECT_EQ(result.text, "Error  in GetITReturnSignature(): Unsupported hash algorithm");
    EXPECT_EQ(runner.ui.pinPrompts, 1);
    EXPECT_TRUE(Signed().empty());
}

TEST_F(SigningActionsTest, TokenThatDoesNotSignGivesTheEmptyResponseText) {
    // Makes the module's C_Sign fail while the rest of the session works, so the action gets as
    // far as signing. It has to be set up before the host uses the token.
    Configure(Json::array({StandardSlot()}),
              Json::array({{{"fn", "C_Sign"}, {"rv", CKR_DEVICE_ERROR}}}));
    Choose();
    OpResult result = Host().GetITReturnSignature(Codec::Base64Encode(Bytes(32, 1)), "", "SHA256");
    EXPECT_EQ(result.text, "Empty Response form method TokenSignHash()");
}

TEST_F(SigningActionsTest, AuthTokenBytesAreSignedExactly) {
    Choose();
    OpResult result = Host().SignAuthToken("token-text", "SHA512");
    ASSERT_TRUE(result.success);
    // This mechanism hashes inside the token, so the text goes there unhashed and without an
    // algorithm header.
    EXPECT_EQ(CallsOf("C_SignInit").at(0)["mechanism"], CKM_SHA512_RSA_PKCS);
    EXPECT_EQ(Signed().at(0)["dataHex"], Hex(BytesOf("token-text")));
    EXPECT_EQ(Codec::Base64Decode(result.text),
              TestCerts::Sign(signer, BytesOf("token-text"), "SHA512"));
}

TEST_F(SigningActionsTest, PdfSignatureSignsTheAttributeSetAndEmbedsItUnderContextZero) {
    std::string thumbprint = Thumbprint();
    Bytes digest(32, 0x5C);
    // The listing showed a window of its own; clearing the events leaves only those of the PDF
    // action.
    runner.ui.events.clear();
    OpResult result =
        Host().GetPdfSignature(Codec::Base64Encode(digest), thumbprint.c_str(), "SHA256");
    ASSERT_TRUE(result.success) << result.text;
    // The thumbprint already selects the certificate, so the user is not asked to choose.
    EXPECT_EQ(std::count(runner.ui.events.begin(), runner.ui.events.end(), "show"), 0);
    Bytes attributes = SignedDataBuilder::AuthenticatedAttributesSet(digest);
    ASSERT_EQ(attributes.size(), 77u);
    EXPECT_EQ(Signed().at(0)["dataHex"], Hex(attributes));
    EXPECT_EQ(CallsOf("C_SignInit").at(0)["mechanism"], CKM_SHA256_RSA_PKCS);

    // Goes from the wrapper through the signed data to its first signer. It is copied, because the
    // parsed tree is a temporary that ends with this statement.
    DerTree signerInfo = DerTree::Parse(*Codec::Base64Decode(result.text))[1][0][4][0];
    EXPECT_EQ(signerInfo[3].Tag(), 0xA0);
    // Skips the two header bytes of the 77-byte set: it is signed with its SET header but embedded
    // under another tag, so the remaining 75 bytes must agree.
    EXPECT_EQ(signerInfo[3].Content(), Bytes(attributes.begin() + 2, attributes.end()));
    EXPECT_EQ(signerInfo[5].Content(), TestCerts::Sign(signer, attributes, "SHA256"));
}

TEST_F(SigningActionsTest, PdfSignatureNeedsAThumbprintTheListCarries) {
    std::string digest = Codec::Base64Encode(Bytes(32, 1));
    // No certificate request has been made yet, so there is no list in which to find the
    // thumbprint.
    OpResult before = Host().GetPdfSignature(digest, "ABCDEF", "SHA256");
    EXPECT_EQ(before.text,
              "GetPdfSignature - Certificate Thumbprint Not Found in Certificates List: ABCDEF");
    std::string thumbprint = Thumbprint();
    std::string lower = thumbprint;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The comparison respects case: the lower-case form of a listed thumbprint is refused.
    EXPECT_FALSE(Host().GetPdfSignature(digest, lower.c_str(), "SHA256").success);
    EXPECT_TRUE(Signed().empty());
}

TEST_F(SigningActionsTest, PdfUnsupportedAlgorithmFailsBeforeTheBuilderStarts) {
    std::string thumbprint = Thumbprint();
    OpResult result =
        Host().GetPdfSignature(Codec::Base64Encode(Bytes(32, 1)), thumbprint.c_str(), "SHA-256");
    // The hyphen makes the name unknown. The message names the action, not the builder, and the
    // log confirms that the builder was not entered.
    EXPECT_EQ(result.text, "Error  in GetPDFSignature(): Unsupported hash algorithm");
    EXPECT_EQ(dir.Log().find("Entered GenPkcs7Sign"), std::string::npos);
}

TEST_F(SigningActionsTest, RecordWithoutACertificateSignsNothing) {
    std::string thumbprint = Thumbprint();
    EditFirstRecord([](Json& record) { record.erase("Cert"); });
    // Only the GST action opens the window, so one choice is queued; the PDF action below finds
    // the same record by its thumbprint.
    runner.ui.QueueChoose("signer");
    OpResult gst = Host().GetGSTReturnSignature("text", "SHA256");
    EXPECT_EQ(gst.text,
              "Error  in GetGSTReturnSignature(): The certificate could not be read from the "
              "token; nothing "
              "was signed.");
    OpResult pdf =
        Host().GetPdfSignature(Codec::Base64Encode(Bytes(32, 1)), thumbprint.c_str(), "SHA256");
    EXPECT_EQ(pdf.text,
              "Error  in GetPDFSignature(): The certificate could not be read from the token; "
              "nothing was signed.");
    EXPECT_TRUE(Signed().empty());
}

TEST_F(SigningActionsTest, CertificateOfAnUnexpectedLayoutSignsNothing) {
    std::string thumbprint = Thumbprint();
    // Valid Base64 around bytes that are no certificate gets past the check for a missing one and
    // fails in the builders, so the messages name GenPkcs7Sign and GenCMSSign.
    EditFirstRecord(
        [](Json& record) { record["Cert"] = Codec::Base64Encode(BytesOf("not a certificate")); });
    OpResult pdf =
        Host().GetPdfSignature(Codec::Base64Encode(Bytes(32, 1)), thumbprint.c_str(), "SHA256");
    EXPECT_FALSE(pdf.success);
    // rfind with position 0 tests the beginning only; the reason given by the parser may vary.
    EXPECT_EQ(pdf.text.rfind("Error  in GenPkcs7Sign(): The certificate could not be read: ", 0),
              0u)
        << pdf.text;
    runner.ui.QueueChoose("signer");
    OpResult gst = Host().GetGSTReturnSignature("text", "SHA256");
    EXPECT_EQ(gst.text.rfind("Error  in GenCMSSign(): The certificate could not be read: ", 0), 0u)
        << gst.text;
    EXPECT_TRUE(Signed().empty());
}

TEST_F(SigningActionsTest, GstContentIsSignedAsItIsEmbedded) {
    const std::string text = "return\ttext with \xE2\x82\xB9 and \"quotes\"";
    Choose();
    OpResult result = Host().GetGSTReturnSignature(text, "SHA512");
    ASSERT_TRUE(result.success) << result.text;
    EXPECT_EQ(CallsOf("C_SignInit").at(0)["mechanism"], CKM_SHA512_RSA_PKCS);
    // Tab, quotes and the multi-byte character reach the token as plain bytes, with no JSON
    // escaping.
    EXPECT_EQ(Signed().at(0)["dataHex"], Hex(BytesOf(text)));
    EXPECT_NE(dir.Log().find("GST SIGN BYTES B4 SIGN: " + Codec::HexEncode(BytesOf(text))),
              std::string::npos);
    DerTree signedData = DerTree::Parse(*Codec::Base64Decode(result.text))[1][0];
    EXPECT_EQ(signedData[2][1][0].Content(), BytesOf(text));
    // The signature is at 4 here and at 5 in the PDF message, because this form has no signed
    // attributes.
    EXPECT_EQ(signedData[4][0][4].Content(), TestCerts::Sign(signer, BytesOf(text), "SHA512"));
}

TEST_F(SigningActionsTest, CancelSignsNothing) {
    runner.ui.QueueCancel();
    OpResult result = Host().GetGSTReturnSignature("text", "SHA256");
    EXPECT_EQ(result.text, "User Canceled without Selecting Certificate.");
    EXPECT_TRUE(Signed().empty());
    // The choice comes before the login, so a cancel ends the action without asking for a PIN.
    EXPECT_EQ(runner.ui.pinPrompts, 0);
}

}  // namespace
