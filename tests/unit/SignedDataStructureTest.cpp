/*
 * Builds complete signed messages with a test certificate and checks them in three ways: by
 * walking the DER tree, by parsing them with the OpenSSL library, and by running the openssl
 * command on files. The PKCS#7 form is detached and signs an attribute set that holds the
 * document's digest; the CMS form embeds the content and signs it directly. Both suites share a
 * fixture that makes the authority and the signer once per suite and checks the parts common to
 * both forms. The suites run once for each of four hash algorithms.
 */
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cert/PVTools.h"
#include "host/SignedDataBuilder.h"
#include "platform/SignerIdentity.h"
#include "support/DerTree.h"
#include "support/TempWorkDir.h"
#include "support/TestCertOpenSsl.h"
#include "support/TestCerts.h"

namespace {

constexpr const char* kIdData = "1.2.840.113549.1.7.1";
constexpr const char* kIdSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
// Full encodings with tag and length, to be compared with Encoding() and not with Content().
const Bytes kNull{0x05, 0x00};
const Bytes kVersion1{0x02, 0x01, 0x01};

// Lets unique_ptr release the parsed structure even when a failed ASSERT leaves the test early.
struct Pkcs7Free {
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
// CMS_get1_certs hands out a new stack with its own references, so both the certificates and the
// stack must be released.
struct CertStackFree {
    void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};

// Uses the iterator range, so zero bytes inside a document or signature are kept.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool IsAlgorithmOid(const std::string& oid) {
    static const std::set<std::string> algorithms = {
        PVTools::GetHashOid("SHA1"), PVTools::GetHashOid("SHA256"), PVTools::GetHashOid("SHA384"),
        PVTools::GetHashOid("SHA512"), kRsaEncryption};
    return algorithms.count(oid) != 0;
}

// Every element outside the embedded certificate, whose own contents the builders copy.
void CollectOutside(const DerTree& node, const Bytes& certificate,
                    std::vector<const DerTree*>& out) {
    // Stops at the whole certificate, children included. It has algorithm identifiers and context
    // tags of its own, which would spoil the counts below.
    if (node.Encoding() == certificate) return;
    out.push_back(&node);
    for (const DerTree& child : node.Children()) CollectOutside(child, certificate, out);
}

// The pointers lead into `root`, so the tree must outlive the returned vector.
std::vector<const DerTree*> Outside(const DerTree& root, const Bytes& certificate) {
    std::vector<const DerTree*> nodes;
    CollectOutside(root, certificate, nodes);
    return nodes;
}

// Returns how many AlgorithmIdentifiers were seen; each must be { OID, NULL }.
int ExpectNullAfterEveryAlgorithm(const DerTree& root, const Bytes& certificate) {
    // The count is returned because a walk that finds nothing would report no failure; callers
    // compare it with 3: the digest algorithm list, the signer's digest algorithm and the
    // signature algorithm.
    int seen = 0;
    for (const DerTree* node : Outside(root, certificate)) {
        // Only a SEQUENCE that begins with an OID can be an algorithm identifier. The empty check
        // comes before [0], which needs a first child.
        if (node->Tag() != 0x30 || node->Children().empty() || (*node)[0].Tag() != 0x06) continue;
        // Content types and attributes are also sequences that begin with an OID, but theirs are
        // not in the set and are passed over.
        if (!IsAlgorithmOid((*node)[0].OidText())) continue;
        ++seen;
        EXPECT_EQ(node->Children().size(), 2u) << (*node)[0].OidText();
        // EXPECT_EQ does not stop the function, so [1] needs this guard when the NULL is absent.
        if (node->Children().size() == 2) {
            EXPECT_EQ((*node)[1].Encoding(), kNull);
        }
    }
    return seen;
}

int CountTag(const DerTree& root, const Bytes& certificate, unsigned char tag) {
    int count = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const DerTree* node : Outside(root, certificate)) count += node->Tag() == tag;
    return count;
}

// The parameter is the hash name. The certificates are static because GoogleTest builds a new
// fixture object for each test, while the suite hooks run once around all tests of a suite.
class SignedDataFixture : public ::testing::TestWithParam<std::string> {
  protected:
    static void SetUpTestSuite() {
        // The authority has to exist first, as the signer is issued from it.
        ca_ = new TestCerts::Cert(TestCerts::Make({.organisation = "Test Authority",
                                                   .commonName = "Test Signing CA",
                                                   .keyUsage = 0x06,
                                                   .isCa = true,
                                                   .keyIndex = 1}));
        // The serial has its top bit set. A DER INTEGER is signed, so it needs a leading zero
        // byte, which the comparisons of the serial number then cover.
        signer_ = new TestCerts::Cert(TestCerts::Make({.commonName = "GST Signer",
                                                       .email = "signer@org.in",
                                                       .serial = 0x80000001,
                                                       .issuer = ca_}));
    }
    static void TearDownTestSuite() {
        delete signer_;
        delete ca_;
        // Both suites use the same two pointers, so they are cleared before the next suite fills
        // them again.
        signer_ = ca_ = nullptr;
    }

    // Throws on failure, because ASSERT macros work only in functions that return void. GoogleTest
    // reports the exception as a failed test.
    static SignerIdentity Identity() {
        std::string error;
        std::optional<SignerIdentity> identity = SignerIdentity::FromDer(signer_->der, error);
        if (!identity) throw std::runtime_error(error);
        return *identity;
    }

    const char* HashOid() const { return PVTools::GetHashOid(GetParam()); }

    // Compares the certificate byte for byte with the signer's, and the single child means that
    // the authority's certificate is not sent along.
    static void ExpectCertificatesHoldOnlyTheSigner(const DerTree& signedData) {
        ASSERT_EQ(signedData[3].Tag(), 0xA0);
        ASSERT_EQ(signedData[3].Children().size(), 1u);
        EXPECT_EQ(signedData[3][0].Encoding(), signer_->der);
    }

    // Checks the wrapper and the five parts of the signed data, except part 2, the content: it is
    // where the detached and the embedded form differ, so each layout test checks it. A failed
    // ASSERT leaves this helper only.
    void ExpectSignedDataHead(const DerTree& root) const {
        ASSERT_EQ(root.Children().size(), 2u);
        EXPECT_EQ(root[0].OidText(), kIdSignedData);
        ASSERT_EQ(root[1].Tag(), 0xA0);
        ASSERT_EQ(root[1].Children().size(), 1u);
        const DerTree& signedData = root[1][0];
        ASSERT_EQ(signedData.Children().size(), 5u);
        EXPECT_EQ(signedData[0].Encoding(), kVersion1);
        ASSERT_EQ(signedData[1].Tag(), 0x31);
        ASSERT_EQ(signedData[1].Children().size(), 1u);
        EXPECT_EQ(signedData[1][0][0].OidText(), HashOid());
        ExpectCertificatesHoldOnlyTheSigner(signedData);
        ASSERT_EQ(signedData[4].Tag(), 0x31);
        ASSERT_EQ(signedData[4].Children().size(), 1u);
    }

    static void ExpectSid(const DerTree& signerInfo) {
        const SignerIdentity identity = Identity();
        EXPECT_EQ(signerInfo[0].Encoding(), kVersion1);
        ASSERT_EQ(signerInfo[1].Children().size(), 2u);
        // The signer is identified by issuer and serial number, compared as encoded bytes, since a
        // verifier uses them to find the certificate.
        EXPECT_EQ(signerInfo[1][0].Encoding(), identity.issuer);
        EXPECT_EQ(signerInfo[1][1].Encoding(), identity.serialNumber);
    }

    static inline TestCerts::Cert* ca_ = nullptr;
    static inline TestCerts::Cert* signer_ = nullptr;
};

// A PDF-like document with zero bytes, so a verifier that stops at the first zero fails.
const Bytes kDocument = [] {
    Bytes document = BytesOf("%PDF-1.7\n");
    // 31 is odd, so the values run through all 256 bytes before repeating; zeros come at i = 0,
    // 256, 512 and 768. The first zero follows directly after the 9 header bytes.
    for (int i = 0; i < 1000; ++i) document.push_back(static_cast<unsigned char>(i * 31));
    return document;
}();

class SignedDataPkcs7 : public SignedDataFixture {
  protected:
    // Hashes the document, wraps the digest in the attribute set and signs that set, not the
    // document. Pkcs7Detached gets the digest again and must embed the same attributes, or the
    // signature would not match.
    Bytes Build(const Bytes& document) const {
        const Bytes digest = TestCerts::Digest(document, GetParam());
        const Bytes attributes = SignedDataBuilder::AuthenticatedAttributesSet(digest);
        const Bytes signature = TestCerts::Sign(*signer_, attributes, GetParam());
        return SignedDataBuilder::Pkcs7Detached(HashOid(), Identity(), digest, signature);
    }
};

TEST_P(SignedDataPkcs7, HasTheDetachedLayout) {
    const DerTree root = DerTree::Parse(Build(kDocument));
    ExpectSignedDataHead(root);
    const DerTree& signedData = root[1][0];
    // One child, the type alone, means that no content is embedded.
    ASSERT_EQ(signedData[2].Children().size(), 1u);
    EXPECT_EQ(signedData[2][0].OidText(), kIdData);
    const DerTree& signerInfo = signedData[4][0];
    ASSERT_EQ(signerInfo.Children().size(), 6u);
    ExpectSid(signerInfo);
    EXPECT_EQ(signerInfo[2][0].OidText(), HashOid());
    const Bytes set =
        SignedDataBuilder::AuthenticatedAttributesSet(TestCerts::Digest(kDocument, GetParam()));
    EXPECT_EQ(signerInfo[3].Tag(), 0xA0);
    // The set is signed under its SET tag but embedded under 0xA0, so only the contents can be
    // equal, not the encodings.
    EXPECT_EQ(signerInfo[3].Content(), DerTree::Parse(set).Content());
    EXPECT_EQ(signerInfo[4][0].OidText(), kRsaEncryption);
    EXPECT_EQ(signerInfo[5].Tag(), 0x04);
    // Signing the same set again must give the same bytes, so the test relies on a signature
    // scheme without random input.
    EXPECT_EQ(signerInfo[5].Content(), TestCerts::Sign(*signer_, set, GetParam()));
    EXPECT_EQ(ExpectNullAfterEveryAlgorithm(root, signer_->der), 3);
}

TEST_P(SignedDataPkcs7, IsReadByOpenSslAsDetachedWithOneCertificate) {
    const Bytes der = Build(kDocument);
    // d2i_PKCS7 moves the pointer it is given past the parsed bytes, hence the separate cursor.
    const unsigned char* cursor = der.data();
    std::unique_ptr<PKCS7, Pkcs7Free> p7(
        d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(p7);
    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    EXPECT_EQ(PKCS7_get_detached(p7.get()), 1);
    // sk_X509_num gives -1 for a null stack, so this also stops before the access below when there
    // are no certificates.
    ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(p7->d.sign->cert, 0), signer_->x509.get()), 0);
    // This stack belongs to p7 and must not be freed here.
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7.get());
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(infos), 1);
    const PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
    // The authority is its own issuer, so its issuer name is also the one in the signer's
    // certificate.
    EXPECT_EQ(X509_NAME_cmp(info->issuer_and_serial->issuer, X509_get_issuer_name(ca_->x509.get())),
              0);
    EXPECT_EQ(ASN1_INTEGER_cmp(info->issuer_and_serial->serial,
                               X509_get0_serialNumber(signer_->x509.get())),
              0);
}

TEST_P(SignedDataPkcs7, IsDeterministic) { EXPECT_EQ(Build(kDocument), Build(kDocument)); }

TEST_P(SignedDataPkcs7, VerifiesWithOpenSslOverTheDocumentOnly) {
    TempWorkDir dir;
    dir.Write("signature.p7", Text(Build(kDocument)));
    dir.Write("document.pdf", Text(kDocument));
    Bytes altered = kDocument;
    // Changes the last byte, 0xF9 to 0xF8, which lies behind all the zeros: a check that stopped
    // at a zero would accept both files.
    altered.back() ^= 0x01;
    dir.Write("altered.pdf", Text(altered));
    // -noverify skips the certificate chain but still checks the signature, and -binary keeps the
    // document from being converted as text. The relative names refer to the files in `dir`.
    const std::string verify =
        "cms -verify -inform DER -in signature.p7 -binary -noverify "
        "-out /dev/null -content ";
    const TestCertOpenSsl::Result good = TestCertOpenSsl::Run(verify + "document.pdf");
    EXPECT_EQ(good.exitStatus, 0) << good.output;
    const TestCertOpenSsl::Result bad = TestCertOpenSsl::Run(verify + "altered.pdf");
    EXPECT_NE(bad.exitStatus, 0) << bad.output;
}

INSTANTIATE_TEST_SUITE_P(SignedDataHashes, SignedDataPkcs7,
                         ::testing::Values("SHA1", "SHA256", "SHA384", "SHA512"));

// UTF-8, line breaks and JSON punctuation, as a GST return carries them.
const std::string kReturnText =
    "{\"gstin\":\"27AAAPL1234C1Z5\",\"fp\":\"122026\",\"amt\":\"₹ 1,000\"}\r\nline two\n";

class SignedDataCms : public SignedDataFixture {
  protected:
    // Signs the content itself. Without signed attributes there is no digest to embed, so the
    // builder is given the content instead.
    Bytes Build(const Bytes& content) const {
        const Bytes signature = TestCerts::Sign(*signer_, content, GetParam());
        return SignedDataBuilder::CmsWithContent(HashOid(), Identity(), content, signature);
    }
};

TEST_P(SignedDataCms, HasTheEncapsulatedLayoutWithoutSignedAttributes) {
    const Bytes content = BytesOf(kReturnText);
    const DerTree root = DerTree::Parse(Build(content));
    ExpectSignedDataHead(root);
    const DerTree& signedData = root[1][0];
    const DerTree& encapsulated = signedData[2];
    ASSERT_EQ(encapsulated.Children().size(), 2u);
    EXPECT_EQ(encapsulated[0].OidText(), kIdData);
    ASSERT_EQ(encapsulated[1].Tag(), 0xA0);
    ASSERT_EQ(encapsulated[1].Children().size(), 1u);
    EXPECT_EQ(encapsulated[1][0].Tag(), 0x04);
    EXPECT_EQ(encapsulated[1][0].Content(), content);
    const DerTree& signerInfo = signedData[4][0];
    // One part fewer than in the detached form: without attributes the signature algorithm moves
    // to 3 and the signature to 4.
    ASSERT_EQ(signerInfo.Children().size(), 5u);
    ExpectSid(signerInfo);
    EXPECT_EQ(signerInfo[2][0].OidText(), HashOid());
    EXPECT_EQ(signerInfo[3][0].OidText(), kRsaEncryption);
    EXPECT_EQ(signerInfo[4].Content(), TestCerts::Sign(*signer_, content, GetParam()));
    // The three are the outer content, the embedded content and the certificates. Signed
    // attributes would make a fourth.
    EXPECT_EQ(CountTag(root, signer_->der, 0xA0), 3);
    EXPECT_EQ(ExpectNullAfterEveryAlgorithm(root, signer_->der), 3);
}

TEST_P(SignedDataCms, IsReadByOpenSslWithOneSignerAndNoSignedAttributes) {
    const Bytes der = Build(BytesOf(kReturnText));
    const unsigned char* cursor = der.data();
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(cms);
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    ASSERT_EQ(sk_CMS_SignerInfo_num(infos), 1);
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
    // OpenSSL returns -1 when the attribute list is absent and 0 when it is empty.
    EXPECT_LE(CMS_signed_get_attr_count(info), 0);
    EXPECT_EQ(CMS_SignerInfo_cert_cmp(info, signer_->x509.get()), 0);
    std::unique_ptr<STACK_OF(X509), CertStackFree> certs(CMS_get1_certs(cms.get()));
    ASSERT_TRUE(certs);
    EXPECT_EQ(sk_X509_num(certs.get()), 1);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    ASSERT_TRUE(content && *content);
    // Takes the length from OpenSSL, so the comparison covers the whole content and not just the
    // part up to a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                          static_cast<size_t>(ASN1_STRING_length(*content))),
              kReturnText);
}

TEST_P(SignedDataCms, IsDeterministic) {
    EXPECT_EQ(Build(BytesOf(kReturnText)), Build(BytesOf(kReturnText)));
}

TEST_P(SignedDataCms, VerifiesWithOpenSslAndGivesBackTheText) {
    TempWorkDir dir;
    dir.Write("return.p7", Text(Build(BytesOf(kReturnText))));
    const TestCertOpenSsl::Result result = TestCertOpenSsl::Run(
        "cms -verify -inform DER -in return.p7 -binary -noverify -out content.txt");
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    // The extracted text must equal the input, including its \r\n, which -binary leaves alone.
    EXPECT_EQ(dir.Read("content.txt"), kReturnText);
}

TEST_P(SignedDataCms, VerifiesUpToTheIssuingAuthority) {
    TempWorkDir dir;
    dir.Write("return.p7", Text(Build(BytesOf(kReturnText))));
    dir.Write("ca.pem", ca_->Pem());
    // With -CAfile in place of -noverify the chain is checked too. The message carries only the
    // signer, so the authority must come from ca.pem.
    const TestCertOpenSsl::Result result = TestCertOpenSsl::Run(
        "cms -verify -inform DER -in return.p7 -binary -CAfile ca.pem -out content.txt");
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(dir.Read("content.txt"), kReturnText);
}

TEST_P(SignedDataCms, FailsVerificationWhenTheSignatureDoesNotMatch) {
    TempWorkDir dir;
    const Bytes content = BytesOf(kReturnText);
    Bytes signature = TestCerts::Sign(*signer_, content, GetParam());
    // Flips one bit in the middle and keeps the length, so the message still parses and only the
    // signature check can fail.
    signature[signature.size() / 2] ^= 0x01;
    dir.Write("return.p7",
              Text(SignedDataBuilder::CmsWithContent(HashOid(), Identity(), content, signature)));
    const TestCertOpenSsl::Result result = TestCertOpenSsl::Run(
        "cms -verify -inform DER -in return.p7 -binary -noverify -out content.txt");
    EXPECT_NE(result.exitStatus, 0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(SignedDataHashes, SignedDataCms,
                         ::testing::Values("SHA1", "SHA256", "SHA384", "SHA512"));

}  // namespace
