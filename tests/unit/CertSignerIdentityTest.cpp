/*
 * Checks that SignerIdentity::FromDer copies the issuer and serial number out of a certificate's
 * DER unchanged, and that it rejects damaged input with a reason. Good certificates are generated
 * under a CA shared by the suite, and the results are compared with OpenSSL's own encoding. Bad
 * input comes from cutting such a certificate short, applying one mutation to it, or writing tiny
 * layouts by hand. The mutations rely on fixed header offsets, which the test confirms before
 * using them.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "platform/SignerIdentity.h"
#include "support/DerTree.h"
#include "support/TestCerts.h"

namespace {

template <typename T, typename Encoder>
Bytes OpenSslDer(const T* object, Encoder encode) {
    // OpenSSL's i2d functions return the length when given a null output, so the first call sizes
    // the buffer and the second fills it.
    const int length = encode(object, nullptr);
    // A failed encoding returns a negative length, which would become a huge size if cast
    // directly.
    Bytes der(static_cast<size_t>(std::max(length, 0)));
    // i2d moves the pointer it is given past the written bytes, so it gets a separate variable.
    unsigned char* cursor = der.data();
    encode(object, &cursor);
    return der;
}

// Returns the first match, or haystack.size() if there is none; SetByte's at() then throws instead
// of changing a wrong byte.
size_t OffsetOf(const Bytes& haystack, const Bytes& needle) {
    return static_cast<size_t>(
        std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) -
        haystack.begin());
}

class CertSignerIdentity : public ::testing::Test {
  protected:
    // Also runs for the derived malformed suite. Each suite makes its own CA and deletes it at the
    // end, and Leaf needs ca_ to be set.
    static void SetUpTestSuite() {
        ca_ = new TestCerts::Cert(TestCerts::Make({.organisation = "Issuing Authority",
                                                   .commonName = "Test CA",
                                                   .keyUsage = 0x06,
                                                   .isCa = true,
                                                   .keyIndex = 1}));
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    static TestCerts::Cert Leaf(bool version1) {
        return TestCerts::Make(
            {.commonName = "Leaf", .version1 = version1, .serial = 0x80000001, .issuer = ca_});
    }

    static void ExpectMatchesOpenSsl(const TestCerts::Cert& cert) {
        std::string error;
        std::optional<SignerIdentity> identity = SignerIdentity::FromDer(cert.der, error);
        ASSERT_TRUE(identity) << error;
        EXPECT_EQ(identity->certificate, cert.der);
        EXPECT_EQ(identity->issuer,
                  OpenSslDer(X509_get_issuer_name(cert.x509.get()), i2d_X509_NAME));
        EXPECT_EQ(identity->serialNumber,
                  OpenSslDer(X509_get0_serialNumber(cert.x509.get()), i2d_ASN1_INTEGER));
        // The top bit of 0x80000001 is set, so DER puts 00 in front to keep the INTEGER positive:
        // five content octets, not four. Dropping that zero would change the serial's sign.
        EXPECT_EQ(identity->serialNumber, (Bytes{0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x01}));
    }

    static inline TestCerts::Cert* ca_ = nullptr;
};

TEST_F(CertSignerIdentity, CopiesIssuerAndSerialOfAVersion3Certificate) {
    ExpectMatchesOpenSsl(Leaf(false));
}

TEST_F(CertSignerIdentity, CopiesIssuerAndSerialOfAVersion1Certificate) {
    const TestCerts::Cert cert = Leaf(true);
    // 0xA0 tags the optional version field. Its absence proves that the serial number comes first
    // here, so the parser really meets the shorter layout.
    ASSERT_NE(DerTree::Parse(cert.der)[0][0].Tag(), 0xA0);
    ExpectMatchesOpenSsl(cert);
}

TEST_F(CertSignerIdentity, RejectsEveryTruncation) {
    const Bytes der = Leaf(false).der;
    // Stops one short of the full size, as the complete certificate is valid.
    for (size_t length = 0; length < der.size(); ++length) {
        std::string error;
        const Bytes prefix(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(SignerIdentity::FromDer(prefix, error)) << length;
        EXPECT_EQ(error.rfind("Certificate DER: ", 0), 0u) << length << ": " << error;
    }
}

struct Mutation {
    const char* name;
    Bytes (*apply)(const Bytes& der);
};

void PrintTo(const Mutation& c, std::ostream* os) { *os << c.name; }

Bytes SetByte(Bytes der, size_t offset, unsigned char value) {
    der.at(offset) = value;
    return der;
}

// Changes the two-octet length whose first octet is at `offset`.
Bytes AdjustLength(Bytes der, size_t offset, int delta) {
    // Works on both octets together so that a carry is kept: 01 FF plus 1 becomes 02 00.
    const int length = (der.at(offset) << 8 | der.at(offset + 1)) + delta;
    der[offset] = static_cast<unsigned char>(length >> 8);
    der[offset + 1] = static_cast<unsigned char>(length);
    return der;
}

size_t TbsFieldOffset(const Bytes& der, size_t index) {
    // In the version 3 leaf, index 0 is the version, 1 the serial, 2 the signature algorithm and 3
    // the issuer. The algorithm's encoding occurs again after the tbsCertificate, and the first
    // match is the inner one wanted here.
    return OffsetOf(der, DerTree::Parse(der)[0][index].Encoding());
}

// Offsets 2-3 hold the outer length and 6-7 the tbsCertificate length (checked below).
const Mutation kMutations[] = {
    {"TrailingByte",
     [](const Bytes& der) {
         Bytes longer = der;
         longer.push_back(0x00);
         return longer;
     }},
    {"OuterTagIsSet", [](const Bytes& der) { return SetByte(der, 0, 0x31); }},
    {"OuterLengthOneTooLong", [](const Bytes& der) { return AdjustLength(der, 2, 1); }},
    {"OuterLengthOneTooShort", [](const Bytes& der) { return AdjustLength(der, 2, -1); }},
    {"IndefiniteOuterLength",
     [](const Bytes& der) {
         Bytes indefinite{0x30, 0x80};
         // Skips the original four header octets, 30 82 and two length octets, which the
         // indefinite header replaces.
         indefinite.insert(indefinite.end(), der.begin() + 4, der.end());
         indefinite.insert(indefinite.end(), {0x00, 0x00});
         return indefinite;
     }},
    {"FiveOctetLength",
     [](const Bytes& der) {
         // The three zeros join the two original length octets into a five-octet length with the
         // correct value, so the rejection has to come from the number of octets.
         Bytes oversized{0x30, 0x85, 0x00, 0x00, 0x00};
         oversized.insert(oversized.end(), der.begin() + 2, der.end());
         return oversized;
     }},
    {"HugeLength",
     [](const Bytes& der) {
         // With a length of 4294967295, a bounds check that adds it to an offset in 32 bits would
         // wrap around.
         Bytes huge{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF};
         huge.insert(huge.end(), der.begin() + 4, der.end());
         return huge;
     }},
    {"TbsOverlapsSignatureAlgorithm", [](const Bytes& der) { return AdjustLength(der, 6, 2); }},
    {"TbsBeyondCertificate", [](const Bytes& der) { return SetByte(der, 6, 0x7F); }},
    {"TbsEndsInsideIssuer",
     [](const Bytes& der) {
         // Ends the tbsCertificate right after the issuer's two header octets. Its content starts
         // at offset 8, so an issuer at offset 40 gives 42 - 8 = 34 as the new length.
         // AdjustLength takes a difference, hence the subtraction of the current length.
         const size_t issuerContent = TbsFieldOffset(der, 3) + 2;
         return AdjustLength(der, 6, static_cast<int>(issuerContent) - 8 - (der[6] << 8 | der[7]));
     }},
    {"SerialIsOctetString",
     [](const Bytes& der) { return SetByte(der, TbsFieldOffset(der, 1), 0x04); }},
    {"SignatureAlgorithmIsSet",
     [](const Bytes& der) { return SetByte(der, TbsFieldOffset(der, 2), 0x31); }},
    {"IssuerIsSet", [](const Bytes& der) { return SetByte(der, TbsFieldOffset(der, 3), 0x31); }},
    {"MultiOctetTag", [](const Bytes& der) { return SetByte(der, TbsFieldOffset(der, 1), 0x1F); }},
    {"SignatureValueIsOctetString",
     [](const Bytes& der) {
         // The signature value is not part of the result, yet its tag must still be checked.
         return SetByte(der, OffsetOf(der, DerTree::Parse(der)[2].Encoding()), 0x04);
     }},
    {"Garbage", [](const Bytes&) { return BytesOf("this is not a certificate at all"); }},
};

class CertSignerIdentityMalformed : public CertSignerIdentity,
                                    public ::testing::WithParamInterface<Mutation> {};

TEST_P(CertSignerIdentityMalformed, IsRejectedWithAReason) {
    const Bytes der = Leaf(false).der;
    // 0x82 announces two length octets. Without it here and at offset 5, the mutations at offsets
    // 2 and 6 would hit other bytes and test something else.
    ASSERT_EQ(der[1], 0x82);
    ASSERT_EQ(der[5], 0x82);
    std::string error;
    EXPECT_FALSE(SignerIdentity::FromDer(GetParam().apply(der), error));
    EXPECT_EQ(error.rfind("Certificate DER: ", 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(CertSignerIdentityLayouts, CertSignerIdentityMalformed,
                         ::testing::ValuesIn(kMutations),
                         [](const auto& info) { return std::string(info.param.name); });

// Hand-made layouts around the smallest one accepted: only the fields up to the issuer are
// read, but every length must stay inside its container.
struct Synthetic {
    const char* name;
    Bytes der;
    bool accepted;
};

void PrintTo(const Synthetic& c, std::ostream* os) { *os << c.name; }

// In Minimal the tbsCertificate holds 3 + 2 + 4 = 9 octets and the certificate 11 + 2 + 3 = 16
// (0x10). IssuerLongerThanTbs raises the issuer length from 2 to 4, which runs past the
// tbsCertificate but stays inside the certificate, so checking against the outer length would miss
// it. StrayByteInsideTbs shows that what follows the issuer must still be complete elements.
const Synthetic kSynthetic[] = {
    {"Minimal",
     {0x30, 0x10, 0x30, 0x09, 0x02, 0x01, 0x05, 0x30, 0x00, 0x30, 0x02, 0x05, 0x00, 0x30, 0x00,
      0x03, 0x01, 0x00},
     true},
    {"IssuerLongerThanTbs",
     {0x30, 0x10, 0x30, 0x09, 0x02, 0x01, 0x05, 0x30, 0x00, 0x30, 0x04, 0x05, 0x00, 0x30, 0x00,
      0x03, 0x01, 0x00},
     false},
    {"StrayByteInsideTbs",
     {0x30, 0x11, 0x30, 0x0A, 0x02, 0x01, 0x05, 0x30, 0x00, 0x30, 0x02, 0x05, 0x00, 0x00, 0x30,
      0x00, 0x03, 0x01, 0x00},
     false},
    {"NoIssuer",
     {0x30, 0x0C, 0x30, 0x05, 0x02, 0x01, 0x05, 0x30, 0x00, 0x30, 0x00, 0x03, 0x01, 0x00},
     false},
    {"VersionOnly",
     {0x30, 0x0C, 0x30, 0x05, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x30, 0x00, 0x03, 0x01, 0x00},
     false},
    {"NoSignatureValue",
     {0x30, 0x0D, 0x30, 0x09, 0x02, 0x01, 0x05, 0x30, 0x00, 0x30, 0x02, 0x05, 0x00, 0x30, 0x00},
     false},
    {"EmptySequence", {0x30, 0x00}, false},
    {"LoneTag", {0x30}, false},
    {"Empty", {}, false},
};

// Needs no generated certificate, so it doesn't derive from the fixture that makes the CA.
class CertSignerIdentitySynthetic : public ::testing::TestWithParam<Synthetic> {};

TEST_P(CertSignerIdentitySynthetic, FollowsTheLayout) {
    std::string error;
    std::optional<SignerIdentity> identity = SignerIdentity::FromDer(GetParam().der, error);
    ASSERT_EQ(identity.has_value(), GetParam().accepted) << error;
    if (identity) {
        // Both values include their tag and length octets, not just the content.
        EXPECT_EQ(identity->issuer, (Bytes{0x30, 0x02, 0x05, 0x00}));
        EXPECT_EQ(identity->serialNumber, (Bytes{0x02, 0x01, 0x05}));
    } else {
        EXPECT_EQ(error.rfind("Certificate DER: ", 0), 0u) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(CertSignerIdentityLayouts, CertSignerIdentitySynthetic,
                         ::testing::ValuesIn(kSynthetic),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
