// The host against a SoftHSM token laid out the way issued tokens are, every signature checked
// with the openssl tool: binary and unterminated CKA_IDs, a renewal on one key, RSA 4096, a
// certificate without CKA_ID, chain certificates, expired and not-yet-valid certificates.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cert/PVTools.h"
#include "cert/PVX509Decoder.h"
#include "platform/Codec.h"
#include "support/HostRunner.h"
#include "support/MockModule.h"
#include "support/SoftHsmToken.h"
#include "support/TempWorkDir.h"
#include "support/TestCertOpenSsl.h"
#include "support/TestCerts.h"

namespace {

// The certificates a user can sign with, and what each exercises.
const char* const kSignable[] = {
    "signer",       // RSA 2048, 20-byte binary CKA_ID, UTF-8 names
    "big",          // RSA 4096, text CKA_ID without a zero byte
    "renewed-old",  // two certificates on one key, binary CKA_ID starting with a zero byte
    "renewed-new",
    "expired",  // "text + zero byte" CKA_ID
    "future",
};

class SoftHsmRealLayoutTest : public SoftHsmRealSuite {
  protected:
    void SetUp() override {
        SoftHsmRealSuite::SetUp();
        dir = std::make_unique<TempWorkDir>();
        runner = std::make_unique<HostRunner>();
        ASSERT_TRUE(runner->LoadModule(SoftHsmToken::kModulePath).success);
        caFile = Token().Certificate("ca").certPem.string();
        // The first request lists the token; the user cancels it and types the PIN later.
        runner->ui.QueueCancel();
        ASSERT_FALSE(Host().GetSelCertFromToken().success);
        runner->ui.QueuePin(Token().Pin());
    }
    void TearDown() override {
        runner.reset();
        Pkcs11Library(SoftHsmToken::kModulePath).C_Finalize(nullptr);
        dir.reset();
        SoftHsmRealSuite::TearDown();
    }

    PVNativeMessagingHost& Host() { return runner->Host(); }
    std::string Thumbprint(const std::string& label) {
        Bytes der = Token().Certificate(label).Der();
        return PVX509Decoder().GetX509CertDetails(der.data(), der.size())["CertThumbPrint"];
    }
    // The window row of the certificate: rows are the records that are not chain certificates.
    int RowOf(const std::string& label) {
        int row = 0;
        for (const Json& record : runner->tokens.CertList()) {
            if (record["ChainCert"].get<bool>()) continue;
            if (record["CertThumbPrint"] == Thumbprint(label)) return row;
            ++row;
        }
        ADD_FAILURE() << label << " is not offered";
        return -1;
    }
    void Choose(const std::string& label) { runner->ui.QueueDoubleClick(RowOf(label)); }
    Bytes Decoded(const OpResult& result) {
        EXPECT_TRUE(result.success) << result.text;
        return Codec::Base64Decode(result.text).value_or(Bytes());
    }
    std::string PublicKey(const std::string& label) {
        std::string path = (dir->Path() / (label + "-pub.pem")).string();
        EXPECT_EQ(TestCertOpenSsl::Run("x509 -in '" + Token().Certificate(label).certPem.string() +
                                       "' -pubkey -noout -out '" + path + "'")
                      .exitStatus,
                  0);
        return path;
    }
    // Verifies a CMS or PKCS#7 structure and checks that it embeds exactly the certificate.
    void VerifyCms(const Bytes& signedData, const std::string& label, const std::string& detached) {
        std::string in = dir->WriteBytes("sig.der", signedData);
        std::string signerOut = (dir->Path() / "embedded.pem").string();
        auto verify = TestCertOpenSsl::Run(
            "cms -verify -inform DER -in '" + in + "' -CAfile '" + caFile +
            "' -no_check_time -purpose any -signer '" + signerOut + "' " +
            (detached.empty() ? std::string() : "-binary -content '" + detached + "' ") +
            "-out /dev/null");
        EXPECT_EQ(verify.exitStatus, 0) << label << ": " << verify.output;
        auto embedded = TestCertOpenSsl::Run("x509 -in '" + signerOut + "' -outform DER -out '" +
                                             (dir->Path() / "embedded.der").string() + "'");
        EXPECT_EQ(embedded.exitStatus, 0) << embedded.output;
        const Bytes der = Token().Certificate(label).Der();
        EXPECT_EQ(dir->Read("embedded.der"), std::string(der.begin(), der.end()))
            << label << ": another certificate embedded";
    }

    std::unique_ptr<TempWorkDir> dir;
    std::unique_ptr<HostRunner> runner;
    std::string caFile;
};

TEST_F(SoftHsmRealLayoutTest, ListsEveryCertificateWithItsOwnIdentifierAndCard) {
    const Json& list = runner->tokens.CertList();
    ASSERT_EQ(list.size(), Token().Certificates().size());
    ASSERT_EQ(runner->tokens.CertIds().size(), list.size());
    for (const SoftHsmCert& cert : Token().Certificates()) {
        SCOPED_TRACE(cert.label);
        auto record = std::find_if(list.begin(), list.end(), [&](const Json& r) {
            return r["CertThumbPrint"] == Thumbprint(cert.label);
        });
        ASSERT_NE(record, list.end());
        const size_t index = static_cast<size_t>(record - list.begin());
        EXPECT_EQ(runner->tokens.CertIds()[index], cert.ckaIdRaw.value_or(Bytes()));
        EXPECT_EQ((*record)["CKA_ID"].get<std::string>(), cert.ckaId);
        const bool chain = cert.label == "ca" || cert.label == "nokeyusage";
        EXPECT_EQ((*record)["ChainCert"].get<bool>(), chain);
    }
    const std::vector<std::string>& rows = runner->ui.rows;
    ASSERT_EQ(rows.size(), 7u);
    auto card = [&](const std::string& label) { return rows[RowOf(label)]; };
    EXPECT_NE(card("signer").find("Ásha Vérma"), std::string::npos) << card("signer");
    EXPECT_NE(card("big").find("Большой Подписант"), std::string::npos);
    EXPECT_NE(card("expired").find("color:red'><b>Expired: "), std::string::npos);
    EXPECT_NE(card("future").find("color:red'><b>Valid from: "), std::string::npos)
        << card("future");
    EXPECT_EQ(card("future").find("Valid upto: "), std::string::npos);
    EXPECT_NE(card("signer").find("Valid upto: "), std::string::npos);
}

TEST_F(SoftHsmRealLayoutTest, EveryActionSignsWithTheChosenCertificateAndVerifies) {
    const std::string text = "GSTR-3B 29ABCDE1234F1Z5 112026 ₹ 1,00,000";
    Bytes document = BytesOf("%PDF-1.7 signed on the real layout\n%%EOF\n");
    std::string documentFile = dir->WriteBytes("doc.pdf", document);
    std::string textFile = dir->WriteBytes("text.txt", BytesOf(text));
    for (const char* label : kSignable) {
        SCOPED_TRACE(label);
        std::string publicKey = PublicKey(label);

        Choose(label);
        OpResult record = Host().GetSelCertFromToken();
        ASSERT_TRUE(record.success) << record.text;
        EXPECT_EQ(Json::parse(record.text)["CertThumbPrint"], Thumbprint(label))
            << "the chosen row's own record";

        Choose(label);
        VerifyCms(Decoded(Host().GetGSTReturnSignature(text, "SHA256")), label, "");

        Choose(label);
        Bytes digest = TestCerts::Digest(document, "SHA384");
        Bytes raw =
            Decoded(Host().GetITReturnSignature(Codec::Base64Encode(digest), "P", "SHA384"));
        auto recover = TestCertOpenSsl::Run("pkeyutl -verifyrecover -pubin -inkey '" + publicKey +
                                            "' -in '" + dir->WriteBytes("it.sig", raw) +
                                            "' -out '" + (dir->Path() / "it.bin").string() + "'");
        EXPECT_EQ(recover.exitStatus, 0) << recover.output;
        std::string recovered = dir->Read("it.bin");
        EXPECT_EQ(recovered.substr(recovered.size() - digest.size()),
                  std::string(digest.begin(), digest.end()));

        VerifyCms(Decoded(Host().GetPdfSignature(
                      Codec::Base64Encode(TestCerts::Digest(document, "SHA512")),
                      Thumbprint(label).c_str(), "SHA512")),
                  label, documentFile);

        Choose(label);
        Bytes auth = Decoded(Host().SignAuthToken(text, "sha512"));
        auto verify =
            TestCertOpenSsl::Run("dgst -sha512 -verify '" + publicKey + "' -signature '" +
                                 dir->WriteBytes("auth.sig", auth) + "' '" + textFile + "'");
        EXPECT_EQ(verify.exitStatus, 0) << verify.output;
    }
    EXPECT_EQ(runner->ui.pinPrompts, 1);
}

TEST_F(SoftHsmRealLayoutTest, CertificateWithoutIdentifierHasNoKey) {
    Choose("noid");
    OpResult result = Host().GetGSTReturnSignature("text", "SHA256");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text, "Private Key NOT Found");
}

TEST_F(SoftHsmRealLayoutTest, AuthTokenSignsWithTheNamedHash) {
    struct Case {
        const char* name;
        const char* openssl;
    };
    // The four in any case, the usual names of signature algorithms, and any name that names
    // no hash, which is SHA-256.
    const Case cases[] = {{"sha1", "sha1"},
                          {"Sha256", "sha256"},
                          {"SHA384", "sha384"},
                          {"sha512", "sha512"},
                          {"SHA-512", "sha512"},
                          {"", "sha256"},
                          {"SHA256withRSA", "sha256"},
                          {"RS256", "sha256"},
                          {"RSA-SHA256", "sha256"},
                          {"SHA1withRSA", "sha1"},
                          {"RS384", "sha384"},
                          {"RSA-SHA512", "sha512"},
                          {"sha384WithRSAEncryption", "sha384"},
                          {"RSASSA-PKCS1-v1_5", "sha256"}};
    std::string publicKey = PublicKey("signer");
    std::string tokenFile = dir->WriteBytes("auth.txt", BytesOf("auth-token"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Choose("signer");
        Bytes signature = Decoded(Host().ProcessInMessage(Json{
            {"action", "SignAuthToken"}, {"authToken", "auth-token"}, {"hashAlgorithm", c.name}}));
        auto verify = TestCertOpenSsl::Run(
            std::string("dgst -") + c.openssl + " -verify '" + publicKey + "' -signature '" +
            dir->WriteBytes("auth.sig", signature) + "' '" + tokenFile + "'");
        EXPECT_EQ(verify.exitStatus, 0) << verify.output;
    }
    for (const char* unsupported :
         {"SHA3-256", "MD5", "sha224", "MD5withRSA", "RS224", "RSA-SHA3-256", "RIPEMD160"}) {
        runner->ui.events.clear();
        OpResult result = Host().ProcessInMessage(Json{{"action", "SignAuthToken"},
                                                       {"authToken", "auth-token"},
                                                       {"hashAlgorithm", unsupported}});
        EXPECT_EQ(result.text, "Error  in SignAuthToken(): Unsupported hash algorithm")
            << unsupported;
        EXPECT_TRUE(runner->ui.events.empty()) << "no window for a request that cannot be signed";
    }
}

// The key behind a CKA_ID changed while the host ran (a token swapped for another with the same
// CKA_ID, a renewal): the listed certificate no longer belongs to the token's key.
TEST_F(SoftHsmRealLayoutTest, SignatureThatDoesNotVerifyIsNeverAnsweredAsSuccess) {
    const std::string bigThumbprint = Thumbprint("big");
    TokenListing listing = Host().Access().Listing();
    for (Json& record : listing.records)
        if (record["CertThumbPrint"] == bigThumbprint)
            record["Cert"] = Codec::Base64Encode(Token().Certificate("signer").Der());
    Host().Access().KeepListing(listing);
    OpResult pdf =
        Host().GetPdfSignature(Codec::Base64Encode(Bytes(32, 7)), bigThumbprint.c_str(), "SHA256");
    EXPECT_FALSE(pdf.success);
    EXPECT_EQ(pdf.text, TokenSigner::kKeyMismatch);
    EXPECT_TRUE(runner->tokens.CertList().empty()) << "the whole list is forgotten";
    EXPECT_TRUE(runner->ui.rows.empty());

    // The next request reads the token again and signs correctly.
    runner->ui.QueueCancel();
    Host().GetSelCertFromToken();
    Choose("expired");
    VerifyCms(Decoded(Host().GetGSTReturnSignature("after the mismatch", "SHA256")), "expired", "");
}

// A digest that is not as long as its algorithm's can never verify: refused before the window
// and the PIN, and the token signs nothing.
TEST_F(SoftHsmRealLayoutTest, DigestOfTheWrongLengthIsRefusedBeforeAnyWindowOrPin) {
    struct Case {
        const char* algorithm;
        size_t length;
    };
    const Case cases[] = {{"SHA256", 5}, {"SHA256", 20}, {"SHA1", 32}, {"SHA384", 64}};
    const std::string thumbprint = Thumbprint("signer");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.length));
        runner->ui.events.clear();
        const std::string digest = Codec::Base64Encode(Bytes(c.length, 0x42));
        const std::string lengths = "A " + std::string(c.algorithm) + " hash is " +
                                    std::to_string(PVTools::GetHashLength(c.algorithm)) +
                                    " bytes long, but this one is " + std::to_string(c.length) +
                                    " bytes; nothing was signed.";
        EXPECT_EQ(Host().GetITReturnSignature(digest, "P", c.algorithm).text,
                  "Error  in GetITReturnSignature(): " + lengths);
        EXPECT_EQ(Host().GetPdfSignature(digest, thumbprint.c_str(), c.algorithm).text,
                  "Error  in GetPDFSignature(): " + lengths);
        EXPECT_TRUE(runner->ui.events.empty());
    }
    EXPECT_EQ(runner->ui.pinPrompts, 0);
}

}  // namespace
