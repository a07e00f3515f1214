// The host against a SoftHSM token laid out the way issued tokens are, every signature checked
// with the openssl tool: binary and unterminated CKA_IDs, a renewal on one key, RSA 4096, EC
// P-256 and P-384 keys, a certificate issued by an intermediate CA, a certificate without CKA_ID,
// CA certificates (one that may also sign), an encryption-only certificate, a subject in markup,
// an expired certificate listed first and a not-yet-valid one.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "cert/PVTools.h"
#include "cert/PVX509Decoder.h"
#include "host/SignedDataBuilder.h"
#include "platform/Codec.h"
#include "platform/X509Certificate.h"
#include "support/DerTree.h"
#include "support/HostRunner.h"
#include "support/MockModule.h"
#include "support/SoftHsmToken.h"
#include "support/TempWorkDir.h"
#include "support/TestCertOpenSsl.h"
#include "support/TestCerts.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The certificates a user can sign with, and what each exercises.
const char* const kSignable[] = {
    "signer",       // RSA 2048, 20-byte binary CKA_ID, UTF-8 names
    "big",          // RSA 4096, text CKA_ID without a zero byte
    "renewed-old",  // two certificates on one key, binary CKA_ID starting with a zero byte
    "renewed-new",
    "expired",     // "text + zero byte" CKA_ID, listed first
    "future",      // not valid yet
    "nokeyusage",  // no KeyUsage: it may sign anything
    "ec256",       // EC P-256, issued by the intermediate CA
    "ec384",       // EC P-384
    "markup",      // EC P-256, a subject written in markup
};

// The certificates the token holds that cannot sign, and why.
const char* const kHidden[][2] = {
    {"ca", "only signs certificates and revocation lists"},
    {"sub-ca", "only signs certificates and revocation lists"},
    {"ca-signer", "basicConstraints CA:TRUE"},
    {"encrypt", "(keyEncipherment, dataEncipherment) has neither digitalSignature"},
};

bool IsEc(const std::string& label) {
    return label == "ec256" || label == "ec384" || label == "markup";
}

// Outside their validity openssl refuses them whatever else holds.
bool OutOfDate(const std::string& label) { return label == "expired" || label == "future"; }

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
    // Verifies a CMS or PKCS#7 structure against the root alone, and checks what it embeds:
    // the chosen certificate, then the intermediate CA of one issued by it; and that its
    // signatureAlgorithm is the key's.
    void VerifyCms(const Bytes& signedData, const std::string& label, const std::string& detached,
                   const std::string& hashAlgo) {
        std::string in = dir->WriteBytes("sig.der", signedData);
        std::string signerOut = (dir->Path() / "embedded.pem").string();
        auto verify = TestCertOpenSsl::Run(
            "cms -verify -inform DER -in '" + in + "' -CAfile '" + caFile + "' " +
            (OutOfDate(label) ? "-no_check_time " : "") + "-signer '" + signerOut + "' " +
            (detached.empty() ? std::string() : "-binary -content '" + detached + "' ") +
            "-out /dev/null");
        EXPECT_EQ(verify.exitStatus, 0) << label << ": " << verify.output;
        const DerTree signedDataTree = DerTree::Parse(signedData)[1][0];
        std::vector<Bytes> embedded;
        for (const DerTree& cert : signedDataTree[3].Children())
            embedded.push_back(cert.Encoding());
        std::vector<Bytes> expected{Token().Certificate(label).Der()};
        if (label == "ec256") expected.push_back(Token().Certificate("sub-ca").Der());
        EXPECT_EQ(embedded, expected) << label << ": the signer, then its chain up to the root";
        const DerTree& signerInfo = signedDataTree[4][0];
        const DerTree& algorithm = signerInfo[signerInfo.Children().size() - 2];
        if (IsEc(label)) {
            const std::map<std::string, std::string> oids = {{"SHA256", "1.2.840.10045.4.3.2"},
                                                             {"SHA512", "1.2.840.10045.4.3.4"}};
            EXPECT_EQ(algorithm[0].OidText(), oids.at(hashAlgo)) << label;
            EXPECT_EQ(algorithm.Children().size(), 1u) << "ecdsa-with-SHA* has no parameters";
        } else {
            EXPECT_EQ(algorithm.Encoding(), SignedDataBuilder::RsaEncryption()) << label;
        }
    }

    std::unique_ptr<TempWorkDir> dir;
    std::unique_ptr<HostRunner> runner;
    std::string caFile;
};

bool Hidden(const std::string& label) {
    return std::any_of(std::begin(kHidden), std::end(kHidden),
                       [&](const auto& hidden) { return label == hidden[0]; });
}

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
        EXPECT_EQ((*record)["CKA_IDHex"].get<std::string>(),
                  Lower(Codec::HexEncode(cert.ckaIdRaw.value_or(Bytes()))));
        EXPECT_EQ((*record)["ChainCert"].get<bool>(), Hidden(cert.label));
    }
    const std::vector<CertCard>& cards = runner->ui.cards;
    // SoftHSM gives the certificate written without CKA_ID an empty one.
    ASSERT_EQ(cards.size(), std::size(kSignable) + 1);
    auto card = [&](const std::string& label) { return cards[RowOf(label)]; };
    EXPECT_NE(card("signer").html.find("Ásha Vérma"), std::string::npos) << card("signer").html;
    EXPECT_NE(card("big").html.find("Большой Подписант"), std::string::npos);
    EXPECT_NE(card("expired").html.find("color:red'><b>Expired: "), std::string::npos);
    EXPECT_NE(card("future").html.find("color:red'><b>Valid from: "), std::string::npos);
    EXPECT_EQ(card("future").html.find("Valid upto: "), std::string::npos);
    EXPECT_NE(card("signer").html.find("Valid upto: "), std::string::npos);
    EXPECT_NE(card("signer").text.find("RSA 2048"), std::string::npos) << card("signer").text;
    EXPECT_NE(card("big").text.find("RSA 4096"), std::string::npos);
    EXPECT_NE(card("ec256").text.find("EC P-256"), std::string::npos);
    EXPECT_NE(card("ec384").text.find("EC P-384"), std::string::npos);
    EXPECT_NE(card("markup").html.find("<b>Ravi &lt;b&gt;Kumar&lt;/b&gt; &amp; Sons</b></span><br>"
                                       "Kumar &amp; Co. &lt;Accounts&gt; <br>"),
              std::string::npos)
        << card("markup").html;
    EXPECT_EQ(card("markup").text.rfind("Ravi <b>Kumar</b> & Sons, Kumar & Co. <Accounts>, ", 0),
              0u)
        << card("markup").text;
    // A renewal and the certificate it renews tell themselves apart; others say no more.
    for (const char* label : {"renewed-old", "renewed-new"}) {
        std::string error;
        const Bytes der = Token().Certificate(label).Der();
        const std::string serial =
            X509Certificate::FromDer(der.data(), der.size(), error)->SerialHex();
        EXPECT_NE(card(label).text.find(", Serial: " + serial), std::string::npos)
            << card(label).text;
        EXPECT_NE(card(label).text.find(", Valid from: "), std::string::npos);
    }
    EXPECT_EQ(card("signer").text.find("Serial"), std::string::npos);
    EXPECT_EQ(card("expired").notice.rfind("This certificate expired on ", 0), 0u);
    EXPECT_FALSE(card("expired").valid);
    EXPECT_FALSE(card("future").valid);
    EXPECT_TRUE(card("signer").valid);
    EXPECT_TRUE(card("signer").notice.empty());
    // Enter signs with the selected row: it must not be the expired or the future certificate,
    // wherever SoftHSM lists them (the test module lists the expired one first,
    // SelectionFlowTest).
    int first = -1;
    for (size_t row = 0; row < runner->ui.cards.size() && first < 0; ++row)
        if (runner->ui.cards[row].valid) first = static_cast<int>(row);
    ASSERT_GE(first, 0);
    const std::vector<std::string>& events = runner->ui.events;
    auto cardsShown = std::find(events.rbegin(), events.rend(), "append");
    ASSERT_NE(cardsShown, events.rbegin());
    EXPECT_EQ(*cardsShown.base(), "select:" + std::to_string(first)) << "as the cards are shown";
    EXPECT_NE(RowOf("expired"), first);
    EXPECT_NE(RowOf("future"), first);
}

// Nothing is signed with what cannot sign, and no PIN is asked for it.
TEST_F(SoftHsmRealLayoutTest, CertificatesThatCannotSignAreRefusedBeforeThePin) {
    const std::string log = dir->Log();
    for (const auto& [label, reason] : kHidden) {
        SCOPED_TRACE(label);
        const Bytes der = Token().Certificate(label).Der();
        std::string error;
        const std::string subject =
            X509Certificate::FromDer(der.data(), der.size(), error)->SubjectDN();
        const size_t end = log.find(": " + subject + "\n");
        ASSERT_NE(end, std::string::npos) << log;
        const std::string line = log.substr(log.rfind('\n', end) + 1, end - log.rfind('\n', end));
        EXPECT_NE(line.find(" Certificate not offered, "), std::string::npos) << line;
        EXPECT_NE(line.find(reason), std::string::npos) << line;
        // Nor does its thumbprint sign a document.
        OpResult pdf = Host().GetPdfSignature(Codec::Base64Encode(Bytes(32, 3)),
                                              Thumbprint(label).c_str(), "SHA256");
        EXPECT_FALSE(pdf.success);
        EXPECT_NE(pdf.text.find(reason), std::string::npos) << pdf.text;
    }
    // The format is RSA over a DigestInfo: an EC key is refused once chosen, before the PIN.
    Choose("ec256");
    OpResult it = Host().GetITReturnSignature(Codec::Base64Encode(Bytes(32, 5)), "P", "SHA256");
    EXPECT_FALSE(it.success);
    EXPECT_NE(it.text.find("EC P-256"), std::string::npos) << it.text;
    EXPECT_EQ(runner->ui.pinPrompts, 0);
    EXPECT_EQ(dir->Log().find("C_Login"), std::string::npos);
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
        VerifyCms(Decoded(Host().GetGSTReturnSignature(text, "SHA256")), label, "", "SHA256");

        Choose(label);
        Bytes digest = TestCerts::Digest(document, "SHA384");
        OpResult it = Host().GetITReturnSignature(Codec::Base64Encode(digest), "P", "SHA384");
        if (IsEc(label)) {
            EXPECT_FALSE(it.success);
            EXPECT_NE(it.text.find("RSA signature over a DigestInfo"), std::string::npos);
        } else {
            Bytes raw = Decoded(it);
            auto recover =
                TestCertOpenSsl::Run("pkeyutl -verifyrecover -pubin -inkey '" + publicKey +
                                     "' -in '" + dir->WriteBytes("it.sig", raw) + "' -out '" +
                                     (dir->Path() / "it.bin").string() + "'");
            EXPECT_EQ(recover.exitStatus, 0) << recover.output;
            std::string recovered = dir->Read("it.bin");
            EXPECT_EQ(recovered.substr(recovered.size() - digest.size()),
                      std::string(digest.begin(), digest.end()));
        }

        VerifyCms(Decoded(Host().GetPdfSignature(
                      Codec::Base64Encode(TestCerts::Digest(document, "SHA512")),
                      Thumbprint(label).c_str(), "SHA512")),
                  label, documentFile, "SHA512");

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
    VerifyCms(Decoded(Host().GetGSTReturnSignature("after the mismatch", "SHA256")), "expired", "",
              "SHA256");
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
