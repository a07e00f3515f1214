// EC keys on the PKCS#11 test module: which key is searched for, what the token is asked to
// sign, what the signatures hold, and what is refused before the PIN.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <memory>

#include "app/PVLog.h"
#include "platform/Codec.h"
#include "support/DerTree.h"
#include "support/TokenFixture.h"

using namespace std::string_literals;

namespace {

// Lets unique_ptr release the OpenSSL context on every way out of Verifies.
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Takes the names without a hyphen and in capitals; at() throws std::out_of_range for a name
// outside the table. The digests belong to OpenSSL and are not freed.
const EVP_MD* Md(const std::string& hashAlgo) {
    static const std::map<std::string, const EVP_MD*> kMds = {{"SHA1", EVP_sha1()},
                                                              {"SHA256", EVP_sha256()},
                                                              {"SHA384", EVP_sha384()},
                                                              {"SHA512", EVP_sha512()}};
    return kMds.at(hashAlgo);
}

// An independent check of a DER ECDSA (or RSA) signature over data hashed with hashAlgo.
bool Verifies(EVP_PKEY* key, const std::string& hashAlgo, const Bytes& data,
              const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    // The results are compared with 1 because OpenSSL may report an error as a negative number,
    // which would count as true. EVP_DigestVerify hashes the data itself, so callers pass the
    // message and not its digest.
    return context &&
           EVP_DigestVerifyInit(context.get(), nullptr, Md(hashAlgo), nullptr, key) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

// The test module records bytes as lower-case hex, so expected values are brought to the same
// form.
std::string LowerHex(const Bytes& bytes) {
    std::string hex = Codec::HexEncode(bytes);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

struct Curve {
    const char* name;
    // Serves both as the key in the ec map and, with a zero byte added, as the CKA_ID on the
    // token.
    const char* id;
    // Each of r and s.
    size_t scalarBytes;
};

// A P-521 scalar needs 66 bytes, since 65 bytes hold just 520 bits; its raw signature is therefore
// 132 bytes long.
const Curve kCurves[] = {{"P-256", "ec256", 32}, {"P-384", "ec384", 48}, {"P-521", "ec521", 66}};

class EcKeyTest : public TokenFixture {
  protected:
    // The base class goes first because the certificates are issued by its ca. The ec map must be
    // full before ConfigureWith, whose ec[...] would otherwise insert empty certificates without
    // complaint.
    void SetUp() override {
        TokenFixture::SetUp();
        AppLogLevel = DEBUG;
        for (const Curve& curve : kCurves)
            ec[curve.id] = TestCerts::Make({.commonName = std::string("Signer ") + curve.name,
                                            .key = TestCerts::EcKey(curve.name),
                                            .issuer = &ca});
        ConfigureWith(std::nullopt);
    }
    // The standard slot with the EC certificates and keys; the token offers only `mechanisms`
    // when given.
    void ConfigureWith(const std::optional<std::vector<CK_MECHANISM_TYPE>>& mechanisms) {
        Json slot = StandardSlot();
        for (const Curve& curve : kCurves) {
            // The s suffix makes "\0" a one-character string, so the stored id ends in a real zero
            // byte. Certificate and key get the same id, which is what links them; the tests then
            // name the pair without the zero byte.
            slot["objects"].push_back(CertObject(ec[curve.id], curve.id + "\0"s));
            slot["objects"].push_back(KeyObject(ec[curve.id], curve.id + "\0"s));
        }
        if (mechanisms) slot["mechanisms"] = *mechanisms;
        Configure(Json::array({slot}));
    }
    PVNativeMessagingHost& Host() { return runner.Host(); }
    // Queues the answers ahead of the host call that uses them. The PIN is merely on offer: a test
    // that expects a refusal before the PIN checks that pinPrompts stayed at 0.
    void Choose(const std::string& id) {
        runner.ui.QueueChoose(id);
        runner.ui.QueuePin(kPin);
    }
    std::string Thumbprint(const std::string& id) {
        for (const Json& record : runner.tokens.CertList())
            if (record["CKA_ID"] == id) return record["CertThumbPrint"];
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // and the caller goes on with an empty thumbprint.
        ADD_FAILURE() << "no record " << id;
        return "";
    }
    // The key search of the last key lookup: the template's key type.
    Json KeySearch() {
        // A template of four attributes marks the search for a private key. The first match is
        // returned, so a test with several lookups has to start afresh between them.
        for (const Json& call : CallsOf("C_FindObjectsInit")) {
            if (call["template"].size() == 4) return call["template"];
        }
        ADD_FAILURE() << "no key search";
        return Json::array();
    }

    std::map<std::string, TestCerts::Cert> ec;
};

// The host hashes and the token signs the digest with CKM_ECDSA; the signatures carry the DER
// Ecdsa-Sig-Value and, in CMS and PKCS#7, ecdsa-with-SHA* without parameters.
TEST_F(EcKeyTest, EveryActionSignsTheHostsDigestWithEcdsa) {
    const std::map<std::string, std::string> kEcdsaOids = {{"SHA256", "1.2.840.10045.4.3.2"},
                                                           {"SHA384", "1.2.840.10045.4.3.3"},
                                                           {"SHA512", "1.2.840.10045.4.3.4"}};
    const std::string text = "GSTR-1 07ABCDE1234F1Z5 112026";
    Choose("signer");
    ASSERT_TRUE(Host().GetSelCertFromToken().success);
    for (const Curve& curve : kCurves) {
        SCOPED_TRACE(curve.name);
        EVP_PKEY* key = ec[curve.id].key.get();

        Choose(curve.id);
        OpResult gst = Host().GetGSTReturnSignature(text, "SHA256");
        ASSERT_TRUE(gst.success) << gst.text;
        EXPECT_EQ(CallsOf("C_SignInit").back()["mechanism"], CKM_ECDSA);
        const Json sign = CallsOf("C_Sign").back();
        // CKM_ECDSA does no hashing, so the token must receive the finished digest and not the
        // text.
        EXPECT_EQ(sign["dataHex"], LowerHex(TestCerts::Digest(BytesOf(text), "SHA256")));
        // The token returns r and s as two fixed-width halves, 64 bytes for P-256. Verifies
        // expects the DER form, so its success below also shows that the host converted them.
        EXPECT_EQ(sign["sigLenOut"], 2 * curve.scalarBytes) << "r||s from the token";
        const DerTree cms = DerTree::Parse(*Codec::Base64Decode(gst.text))[1][0];
        // Index 4 is the set of signer infos: version, digest algorithms, content info and
        // certificates come before it.
        const DerTree& signerInfo = cms[4][0];
        // There are no signed attributes here, so the signature algorithm is item 3 and the
        // signature item 4, made directly over the text.
        EXPECT_EQ(signerInfo[3][0].OidText(), kEcdsaOids.at("SHA256"));
        // The OID is the sole child, which means the parameters are absent and not an ASN.1 NULL.
        EXPECT_EQ(signerInfo[3].Children().size(), 1u);
        EXPECT_TRUE(Verifies(key, "SHA256", BytesOf(text), signerInfo[4].Content()));

        // The PDF action is given a digest, not the document, and finds its certificate by
        // thumbprint, so no choice is queued for it.
        const Bytes digest = TestCerts::Digest(BytesOf("%PDF"), "SHA384");
        OpResult pdf = Host().GetPdfSignature(Codec::Base64Encode(digest),
                                              Thumbprint(curve.id).c_str(), "SHA384");
        ASSERT_TRUE(pdf.success) << pdf.text;
        const DerTree p7 = DerTree::Parse(*Codec::Base64Decode(pdf.text))[1][0];
        const DerTree& pdfSigner = p7[4][0];
        Bytes attributes = pdfSigner[3].Encoding();
        // The attributes are stored under an implicit [0] tag but signed as a SET, so the tag
        // octet must become 0x31 before the signature can verify. The length and content stay as
        // they are. Their presence moves the algorithm to item 4 and the signature to item 5.
        attributes[0] = 0x31;
        EXPECT_EQ(pdfSigner[4][0].OidText(), kEcdsaOids.at("SHA384"));
        EXPECT_TRUE(Verifies(key, "SHA384", attributes, pdfSigner[5].Content()));

        Choose(curve.id);
        OpResult auth = Host().SignAuthToken("challenge", "SHA512");
        ASSERT_TRUE(auth.success) << auth.text;
        // This answer is the Base64 of the bare DER signature, with no CMS around it.
        EXPECT_TRUE(Verifies(key, "SHA512", BytesOf("challenge"), *Codec::Base64Decode(auth.text)));
    }
    // Nine signatures, three for each curve, share one login, although a PIN was queued for every
    // window.
    EXPECT_EQ(runner.ui.pinPrompts, 1);
    EXPECT_EQ(CallsOf("C_GetMechanismList").size(), 2u)
        << "the list is read once per session: its count, then the list";
}

// The key's type comes from the certificate; an RSA key is searched for exactly as before.
TEST_F(EcKeyTest, KeyIsSearchedForWithTheCertificatesKeyType) {
    struct Case {
        const char* id;
        // The bytes of a CK_ULONG as they lie in memory, here eight with the lowest first: CKK_RSA
        // is 0 and CKK_EC is 3.
        const char* keyTypeHex;
    };
    for (const Case& c : {Case{"signer", "0000000000000000"}, Case{"ec384", "0300000000000000"}}) {
        SCOPED_TRACE(c.id);
        Choose(c.id);
        ASSERT_TRUE(Host().SignAuthToken("text", "SHA256").success);
        const Json search = KeySearch();
        // CKO_PRIVATE_KEY is 3 as well, so the class looks just like the EC key type in hex; the
        // attribute type checked next tells them apart.
        EXPECT_EQ(search[0]["hex"], "0300000000000000") << "CKO_PRIVATE_KEY";
        EXPECT_EQ(search[1]["type"], CKA_KEY_TYPE);
        EXPECT_EQ(search[1]["hex"], c.keyTypeHex);
        EXPECT_EQ(search[2]["hex"], "01");
        EXPECT_EQ(search[3]["hex"], LowerHex(CkaIdOf(c.id)));
        // The next round needs a new session and a freshly configured module, or KeySearch could
        // find this round's search again.
        runner.tokens.CloseSession();
        ConfigureWith(std::nullopt);
    }
}

struct MissingCase {
    // The generator below cuts the first four characters, so "CKM_ECDSA" names the test "ECDSA"; a
    // name without that prefix would lose part of itself.
    const char* name;
    const char* id;
    const char* hashAlgo;
    CK_MECHANISM_TYPE missing;
    const char* keyText;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class EcKeyMissingMechanism : public EcKeyTest,
                              public ::testing::WithParamInterface<MissingCase> {};

// The key type is known from the certificate, and the token's mechanisms without a login.
TEST_P(EcKeyMissingMechanism, IsToldBeforeThePin) {
    const MissingCase& c = GetParam();
    std::vector<CK_MECHANISM_TYPE> offered;
    // Just one mechanism is left out, so nothing else can explain the refusal. In the RSA case
    // CKM_RSA_PKCS stays on offer, which shows that the host does not fall back to it.
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                   CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_ECDSA})
        if (type != c.missing) offered.push_back(type);
    ConfigureWith(offered);
    Choose(c.id);
    OpResult result = Host().GetGSTReturnSignature("text", c.hashAlgo);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text, std::string("The token does not offer ") + c.name +
                               ", which the chosen certificate's " + c.keyText +
                               " key needs to sign; nothing was signed.");
    EXPECT_EQ(runner.ui.pinPrompts, 0);
    EXPECT_TRUE(CallsOf("C_Login").empty());
    EXPECT_TRUE(CallsOf("C_SignInit").empty());
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, EcKeyMissingMechanism,
                         ::testing::Values(MissingCase{"CKM_ECDSA", "ec256", "SHA256", CKM_ECDSA,
                                                       "EC P-256"},
                                           MissingCase{"CKM_SHA384_RSA_PKCS", "signer", "SHA384",
                                                       CKM_SHA384_RSA_PKCS, "RSA 2048"}),
                         [](const auto& info) { return std::string(info.param.name).substr(4); });

TEST_F(EcKeyTest, IncomeTaxSignatureRefusesAnEcKeyBeforeThePin) {
    Choose("ec521");
    // The digest has the 32 bytes that SHA256 calls for, so the refusal must come from the key and
    // not from the hash.
    OpResult result = Host().GetITReturnSignature(Codec::Base64Encode(Bytes(32, 1)), "P", "SHA256");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text,
              "ITReturnSign makes an RSA signature over a DigestInfo, which the chosen "
              "certificate's EC P-521 key cannot make; choose a certificate with an RSA key. "
              "Nothing was signed.");
    EXPECT_EQ(runner.ui.pinPrompts, 0);
    EXPECT_TRUE(CallsOf("C_Login").empty());
}

TEST_F(EcKeyTest, KeyOfAnotherTypeIsRefusedBeforeThePin) {
    std::shared_ptr<EVP_PKEY> edKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    // Key generation returns null on failure, and the test must stop before a certificate is made
    // from it.
    ASSERT_TRUE(edKey);
    const TestCerts::Cert ed =
        TestCerts::Make({.commonName = "Edwards Signer", .key = edKey, .issuer = &ca});
    Json slot = StandardSlot();
    // No private key object goes with this certificate: its key type alone must settle the
    // refusal, before a missing key could be reported.
    slot["objects"].push_back(CertObject(ed, "ed\0"s));
    Configure(Json::array({slot}));
    Choose("ed");
    OpResult result = Host().SignAuthToken("text", "SHA256");
    EXPECT_EQ(result.text,
              "The chosen certificate has a key of type ED25519, which the host cannot sign "
              "with; nothing was signed.");
    EXPECT_EQ(runner.ui.pinPrompts, 0);
}

}  // namespace
