// The CA certificates between a signer's certificate and its root: found among the token's
// certificates, and carried in the signatures after the signer's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CertificateChain.h"
#include "platform/Codec.h"
#include "support/DerTree.h"
#include "support/TestCertOpenSsl.h"
#include "support/TokenFixture.h"

using namespace std::string_literals;

namespace {

// Key usage bits of a pure authority, certificate signing and revocation list signing, with no bit
// for signing documents.
constexpr unsigned kAuthority = 0x06;

// root -> first -> second -> leaf, and a CA named like `second` whose key is another.
struct Hierarchy {
    // Members are initialised in the order they are declared, and each certificate below points to
    // its issuer declared above it. Moving a member above its issuer would sign with a certificate
    // that does not exist yet.
    TestCerts::Cert root = TestCerts::Make(
        {.commonName = "Root", .keyUsage = kAuthority, .isCa = true, .keyIndex = 1});
    TestCerts::Cert first = TestCerts::Make({.commonName = "First",
                                             .keyUsage = kAuthority,
                                             .isCa = true,
                                             .key = TestCerts::EcKey("P-256"),
                                             .issuer = &root});
    TestCerts::Cert second = TestCerts::Make({.commonName = "Second",
                                              .keyUsage = kAuthority,
                                              .isCa = true,
                                              .key = TestCerts::EcKey("P-384"),
                                              .issuer = &first});
    // Same subject and same issuer as second, but a P-521 key in place of P-384. Matching by name
    // accepts both; only checking the leaf's signature tells them apart.
    TestCerts::Cert impostor = TestCerts::Make({.commonName = "Second",
                                                .keyUsage = kAuthority,
                                                .isCa = true,
                                                .key = TestCerts::EcKey("P-521"),
                                                .issuer = &first});
    TestCerts::Cert leaf = TestCerts::Make({.commonName = "Leaf", .issuer = &second});
};

TEST(CertificateChain, LeadsFromTheSignerTowardsItsRootWithoutTheRoot) {
    const Hierarchy h;
    // Nearest issuer first: second signed the leaf, first signed second. The root is in the input
    // but must stay out of the result.
    const std::vector<Bytes> expected{h.second.der, h.first.der};
    EXPECT_EQ(CertificateChain::Intermediates(h.leaf.der, {h.root.der, h.first.der, h.second.der}),
              expected);
    // The impostor stands before the real issuer, so a search that took the first matching name
    // would fail here. The leaf itself is in the list too and must not be returned.
    EXPECT_EQ(CertificateChain::Intermediates(
                  h.leaf.der, {h.impostor.der, h.first.der, h.leaf.der, h.root.der, h.second.der}),
              expected)
        << "in any order, past a CA of the same name whose key did not sign";
}

TEST(CertificateChain, StopsWhereTheTokenHoldsNoIssuer) {
    const Hierarchy h;
    // With second absent the walk ends at its first step; first is on the token but cannot be
    // linked to the leaf.
    EXPECT_EQ(CertificateChain::Intermediates(h.leaf.der, {h.root.der, h.first.der}),
              std::vector<Bytes>{});
    EXPECT_EQ(CertificateChain::Intermediates(h.leaf.der, {h.second.der, h.root.der}),
              std::vector<Bytes>{h.second.der})
        << "the part the token holds";
    EXPECT_EQ(CertificateChain::Intermediates(h.root.der, {h.root.der, h.first.der}),
              std::vector<Bytes>{})
        << "a self-signed certificate has no chain";
    // An entry that does not parse is passed over and does not end the search, since the issuer
    // after it is still found.
    EXPECT_EQ(CertificateChain::Intermediates(h.leaf.der, {BytesOf("not DER"), h.second.der}),
              std::vector<Bytes>{h.second.der});
}

// The signer's certificate issued by an intermediate CA on the token: the signatures carry the
// intermediate, so that a verifier holding only the root validates them.
class CertChainSigningTest : public TokenFixture {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        issuing = TestCerts::Make({.organisation = "Test CA",
                                   .commonName = "Issuing CA",
                                   .keyUsage = kAuthority,
                                   .isCa = true,
                                   .key = TestCerts::EcKey("P-384"),
                                   .issuer = &ca});
        chained = TestCerts::Make({.commonName = "Meera Iyer", .keyIndex = 2, .issuer = &issuing});
        // The standard slot is extended, not replaced, because the test also signs with its
        // "signer" certificate.
        Json slot = StandardSlot();
        // The s suffix keeps the trailing NUL inside the id; a plain literal would end before it.
        // The authority gets a certificate object but no key object, so it can be embedded but
        // cannot sign.
        slot["objects"].push_back(CertObject(issuing, "issuing\0"s));
        slot["objects"].push_back(CertObject(chained, "meera\0"s));
        slot["objects"].push_back(KeyObject(chained, "meera\0"s));
        Configure(Json::array({slot}));
    }
    // Returns the certificates embedded in a signature, in their stored order. In the CMS
    // structure, [1][0] steps past the content type into SignedData, whose fourth element, index
    // 3, holds the certificates after version, digest algorithms and content. Encoding() gives
    // complete DER, which can be compared with a certificate's own bytes.
    std::vector<Bytes> Embedded(const OpResult& result) {
        EXPECT_TRUE(result.success) << result.text;
        std::vector<Bytes> certs;
        const DerTree signedData = DerTree::Parse(*Codec::Base64Decode(result.text))[1][0];
        for (const DerTree& cert : signedData[3].Children()) certs.push_back(cert.Encoding());
        return certs;
    }

    TestCerts::Cert issuing, chained;
};

TEST_F(CertChainSigningTest, SignaturesCarryTheSignerThenItsIntermediate) {
    runner.ui.QueueChoose("meera");
    runner.ui.QueuePin(kPin);
    OpResult gst = runner.Host().GetGSTReturnSignature("GSTR-1", "SHA256");
    EXPECT_EQ(Embedded(gst), (std::vector<Bytes>{chained.der, issuing.der}));
    // The PDF call picks its certificate by thumbprint instead of by dialog, so the value is
    // looked up in the token's list. The id reads "meera" there, without the NUL it was stored
    // with.
    std::string thumbprint;
    for (const Json& record : runner.tokens.CertList())
        if (record["CKA_ID"] == "meera") thumbprint = record["CertThumbPrint"];
    // 32 bytes is the length of a SHA-256 digest, and their value does not matter here.
    OpResult pdf = runner.Host().GetPdfSignature(Codec::Base64Encode(Bytes(32, 9)),
                                                 thumbprint.c_str(), "SHA256");
    EXPECT_EQ(Embedded(pdf), (std::vector<Bytes>{chained.der, issuing.der}));
    runner.ui.QueueChoose("signer");
    EXPECT_EQ(Embedded(runner.Host().GetGSTReturnSignature("GSTR-1", "SHA256")),
              std::vector<Bytes>{signer.der})
        << "a certificate the root issued itself carries no other";

    // OpenSSL is given the root alone, so verification succeeds only if it finds the intermediate
    // inside the signature. No separate content is passed either, so the signed text must be in
    // the message.
    dir.Write("root.pem", ca.Pem());
    const std::string cms = dir.WriteBytes("gst.der", *Codec::Base64Decode(gst.text));
    auto verify = TestCertOpenSsl::Run("cms -verify -inform DER -in '" + cms + "' -CAfile '" +
                                       (dir.Path() / "root.pem").string() + "' -out /dev/null");
    EXPECT_EQ(verify.exitStatus, 0) << verify.output;
}

}  // namespace
