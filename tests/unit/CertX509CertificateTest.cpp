/*
 * Checks how X509Certificate reads a DER certificate and reports its subject names, validity
 * dates, key usage and public key. Certificates come from TestCerts::Make, whose options a test
 * overrides where it needs to; Load turns the DER into an X509Certificate, and the accessors are
 * compared with what the options asked for. Exported public keys are judged through OpenSSL,
 * either by decoding them or by comparing them with its own encoding. Tests that need an unusual
 * or malformed certificate edit or cut the DER after it is made.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "platform/X509Certificate.h"
#include "support/TestCerts.h"

namespace {

// Seconds since the epoch, in UTC. The first has a one-digit day, hour, minute and second, so
// missing zero padding would show; the last lies after 2049, where an X.509 validity date has to
// be a GeneralizedTime instead of a UTCTime.
constexpr std::time_t k2026Jan05At080309 = 1767600189;
constexpr std::time_t k2026Dec15At100000 = 1797328800;
constexpr std::time_t k2051Mar01At000000 = 2561241600;

// Turns a parse failure into an exception that carries the diagnostic, which GoogleTest reports as
// a failure of the running test. Tests that expect a rejection call FromDer themselves.
X509Certificate Load(const Bytes& der) {
    std::string error;
    std::optional<X509Certificate> cert = X509Certificate::FromDer(der.data(), der.size(), error);
    if (!cert) throw std::runtime_error(error);
    return *cert;
}

// Owns the keys that the d2i functions hand to the caller. unique_ptr does not call it for null,
// so a failed decode needs no extra care.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

TEST(CertX509Certificate, KeepsTheExactDerItWasGiven) {
    const TestCerts::Cert made = TestCerts::Make();
    EXPECT_EQ(Load(made.der).Der(), made.der);
}

struct SubjectCase {
    const char* name;
    TestCerts::Options options;
    std::string dn;
    std::string cn;
    std::string o;
    std::string email;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.name; }

class CertX509Subjects : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(CertX509Subjects, RenderNamesAndEmail) {
    const X509Certificate cert = Load(TestCerts::Make(GetParam().options).der);
    EXPECT_EQ(cert.SubjectDN(), GetParam().dn);
    EXPECT_EQ(cert.SubjectCN(), GetParam().cn);
    EXPECT_EQ(cert.SubjectO(), GetParam().o);
    EXPECT_EQ(cert.Email(), GetParam().email);
}

// Fields left out of a row keep the defaults of TestCerts::Options, which is where C=IN and O=Test
// Org come from, while an empty string drops the attribute from the DN. The email option does not
// appear in the DN, unlike subjectEmail, and wins when both are set. Commas, quotes and plus signs
// stay unescaped in the DN.
INSTANTIATE_TEST_SUITE_P(
    CertX509Table, CertX509Subjects,
    ::testing::Values(
        SubjectCase{"Full",
                    {.organisation = "Org", .commonName = "Name", .email = "name@org.in"},
                    "C=IN, O=Org, CN=Name",
                    "Name",
                    "Org",
                    "name@org.in"},
        SubjectCase{"NoOrganisationNoEmail",
                    {.organisation = "", .commonName = "Name"},
                    "C=IN, CN=Name",
                    "Name",
                    "",
                    ""},
        SubjectCase{"SubjectEmailOnly",
                    {.organisation = "Org", .commonName = "Name", .subjectEmail = "dn@org.in"},
                    "C=IN, O=Org, CN=Name, emailAddress=dn@org.in",
                    "Name",
                    "Org",
                    "dn@org.in"},
        SubjectCase{"AltNameWinsOverSubjectEmail",
                    {.commonName = "Name", .subjectEmail = "dn@org.in", .email = "san@org.in"},
                    "C=IN, O=Test Org, CN=Name, emailAddress=dn@org.in",
                    "Name",
                    "Test Org",
                    "san@org.in"},
        SubjectCase{"Utf8KeptUnescaped",
                    {.organisation = "Société Générale", .commonName = "राहुल, \"Kumar\"+<x>"},
                    "C=IN, O=Société Générale, CN=राहुल, \"Kumar\"+<x>",
                    "राहुल, \"Kumar\"+<x>",
                    "Société Générale",
                    ""},
        SubjectCase{"CommonNameOnly",
                    {.country = "", .organisation = "", .commonName = "Only"},
                    "CN=Only",
                    "Only",
                    "",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct DateCase {
    std::time_t at;
    std::string rfc822;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.rfc822; }

class CertX509Dates : public ::testing::TestWithParam<DateCase> {};

TEST_P(CertX509Dates, AreRfc822InGmt) {
    // The end is one second after the start, so the two accessors cannot be swapped unnoticed: for
    // 1767600189, NotAfter must give 1767600190.
    const X509Certificate cert =
        Load(TestCerts::Make({.notBeforeAt = GetParam().at, .notAfterAt = GetParam().at + 1}).der);
    EXPECT_EQ(cert.NotBefore(), GetParam().at);
    EXPECT_EQ(cert.NotAfter(), GetParam().at + 1);
    EXPECT_EQ(cert.ValidFromRfc822(), GetParam().rfc822);
}

// No name generator is given, so GoogleTest numbers these cases; PrintTo shows the expected date
// beside the number.
INSTANTIATE_TEST_SUITE_P(
    CertX509Instants, CertX509Dates,
    ::testing::Values(DateCase{k2026Jan05At080309, "Mon, 05 Jan 2026 08:03:09 GMT"},
                      DateCase{k2026Dec15At100000, "Tue, 15 Dec 2026 10:00:00 GMT"},
                      DateCase{k2051Mar01At000000, "Wed, 01 Mar 2051 00:00:00 GMT"}));

TEST(CertX509Certificate, ValidToIsTheEndOfTheValidity) {
    const X509Certificate cert = Load(
        TestCerts::Make({.notBeforeAt = k2026Jan05At080309, .notAfterAt = k2026Dec15At100000}).der);
    EXPECT_EQ(cert.ValidToRfc822(), "Tue, 15 Dec 2026 10:00:00 GMT");
}

class CertX509KeyUsage : public ::testing::TestWithParam<std::optional<unsigned>> {};

// The values must come back unchanged, and the empty optional must read as 0.
TEST_P(CertX509KeyUsage, IsTheFirstOctetOrZero) {
    const X509Certificate cert = Load(TestCerts::Make({.keyUsage = GetParam()}).der);
    EXPECT_EQ(cert.KeyUsage(), GetParam().value_or(0));
}

INSTANTIATE_TEST_SUITE_P(CertX509Values, CertX509KeyUsage,
                         ::testing::Values(0xC0u, 0x20u, 0x06u, 0x80u, 0x01u, 0xFFu,
                                           std::optional<unsigned>()));

TEST(CertX509Certificate, RsaPublicKeyIsPkcs1) {
    const TestCerts::Cert made = TestCerts::Make();
    std::string error;
    const std::optional<Bytes> der = Load(made.der).PublicKeyDer(error);
    ASSERT_TRUE(der) << error;
    // Has to be fatal: the next line steps four bytes into the buffer.
    ASSERT_GE(der->size(), 4u);
    // A SEQUENCE with a two-byte length of 0x010A = 266: 4 + 257 bytes for a 2048-bit modulus with
    // its leading zero, and 5 for the exponent 65537. A SubjectPublicKeyInfo around the same key
    // would be longer.
    EXPECT_EQ(Bytes(der->begin(), der->begin() + 4), (Bytes{0x30, 0x82, 0x01, 0x0A}));
    const unsigned char* cursor = der->data();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der->size())));
    ASSERT_TRUE(key);
    // The decoder leaves the cursor after the last byte it used, so this shows that nothing trails
    // the key.
    EXPECT_EQ(cursor, der->data() + der->size());
    EXPECT_EQ(EVP_PKEY_eq(key.get(), made.key.get()), 1);
}

TestCerts::KeyPtr RsaKey(unsigned bits, unsigned exponent) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    EVP_PKEY* key = nullptr;
    // keygen_init has to come before the parameters, and these before the keygen; the chain stops
    // at the first failure. The set1 call copies the exponent, so e is still freed here.
    if (!context || !e || !BN_set_word(e.get(), exponent) ||
        EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), e.get()) <= 0 ||
        EVP_PKEY_keygen(context.get(), &key) <= 0)
        throw std::runtime_error("RSA key generation failed");
    return TestCerts::KeyPtr(key, EVP_PKEY_free);
}

// OPENSSL_free is a macro, so it cannot be passed as a deleter by its address.
struct OpenSslFree {
    void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

// With a null pointer to write through, i2d_PublicKey allocates the buffer itself and leaves it to
// the caller to free. A failure gives empty Bytes, which cannot equal a real key.
Bytes OpenSslPkcs1(EVP_PKEY* key) {
    unsigned char* raw = nullptr;
    const int length = i2d_PublicKey(key, &raw);
    std::unique_ptr<unsigned char, OpenSslFree> owned(raw);
    return length > 0 ? Bytes(raw, raw + length) : Bytes();
}

// The key as the certificate holds it is taken only where it is byte for byte what OpenSSL would
// write: whatever the key's size and exponent, the same bytes.
TEST(CertX509Certificate, RsaPublicKeyIsWhatOpenSslWrites) {
    // The three sizes need the three forms of a DER length: contents of 72 bytes start 30 48, 135
    // bytes start 30 81 87, and 266 bytes start 30 82 01 0A.
    for (const auto& [bits, exponent] : {std::pair{512u, 65537u}, {1024u, 3u}, {2048u, 65537u}}) {
        const TestCerts::KeyPtr key = RsaKey(bits, exponent);
        std::string error;
        const std::optional<Bytes> der =
            Load(TestCerts::Make({.key = key}).der).PublicKeyDer(error);
        ASSERT_TRUE(der) << error;
        EXPECT_EQ(*der, OpenSslPkcs1(key.get())) << bits << " bits, e = " << exponent;
    }
}

// A certificate whose key is written with a longer length than DER allows (OpenSSL reads it) gives
// the key in DER all the same.
TEST(CertX509Certificate, RsaPublicKeyOutsideDerIsWrittenAgain) {
    const TestCerts::Cert made = TestCerts::Make();
    Bytes der = made.der;
    const Bytes exponent{0x02, 0x03, 0x01, 0x00, 0x01};
    auto at = std::search(der.begin(), der.end(), exponent.begin(), exponent.end());
    ASSERT_NE(at, der.end());
    // Turns 02 03 01 00 01 into 02 81 03 01 00 01: the same length 3, in the long form that DER
    // reserves for 128 and above.
    at = der.insert(at + 1, 0x81);
    // One byte more in the RSAPublicKey, its BIT STRING, the SubjectPublicKeyInfo, the
    // TBSCertificate and the certificate, each with a two-byte length.
    auto grow = [&der](const Bytes& header) {
        // Finds the item by its header with the old length, so a header must not have been changed
        // before its own call. The ASSERT leaves only this lambda, not the test.
        auto item = std::search(der.begin(), der.end(), header.begin(), header.end());
        ASSERT_NE(item, der.end());
        const unsigned length = (item[2] << 8 | item[3]) + 1;
        item[2] = static_cast<unsigned char>(length >> 8);
        item[3] = static_cast<unsigned char>(length);
    };
    // The lengths nest: 266 bytes of key make 270 with the header, 271 (0x010F) with the
    // unused-bits byte of the BIT STRING, and 290 (0x0122) with its header and the 15-byte
    // algorithm.
    grow({0x30, 0x82, 0x01, 0x0A, 0x02, 0x82});
    grow({0x03, 0x82, 0x01, 0x0F, 0x00});
    grow({0x30, 0x82, 0x01, 0x22, 0x30, 0x0D});
    // The sizes of the last two depend on the rest of the certificate, so their headers are read
    // from the buffer: the outer one at offset 0 and the TBSCertificate right after it at 4.
    grow(Bytes(der.begin() + 4, der.begin() + 8));
    grow(Bytes(der.begin(), der.begin() + 4));
    std::string error;
    const std::optional<Bytes> key = Load(der).PublicKeyDer(error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(*key, OpenSslPkcs1(made.key.get()));
}

// An EC key has no PKCS#1 form, so the export is read with d2i_PUBKEY, which expects the algorithm
// beside the key.
TEST(CertX509Certificate, OtherPublicKeysAreSubjectPublicKeyInfo) {
    const TestCerts::KeyPtr ecKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(ecKey);
    const TestCerts::Cert made = TestCerts::Make({.key = ecKey});
    std::string error;
    const std::optional<Bytes> der = Load(made.der).PublicKeyDer(error);
    ASSERT_TRUE(der) << error;
    const unsigned char* cursor = der->data();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), ecKey.get()), 1);
}

TEST(CertX509Certificate, UnknownKeyAlgorithmCannotBeExported) {
    Bytes der = TestCerts::Make().der;
    const Bytes rsaEncryption{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    auto at = std::search(der.begin(), der.end(), rsaEncryption.begin(), rsaEncryption.end());
    ASSERT_NE(at, der.end());
    // Changes the last byte of the object identifier and no length, so the certificate still loads
    // and the failure comes from the export. Load would throw otherwise.
    at[10] = 0x63;
    std::string error;
    EXPECT_FALSE(Load(der).PublicKeyDer(error));
    EXPECT_FALSE(error.empty());
}

// The buffer is made when the test runs: a certificate made while the tests are registered
// would cost every test process a key generation.
struct BadInput {
    const char* name;
    // A plain function pointer, which captureless lambdas and the functions below both convert to.
    Bytes (*der)();
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class CertX509Rejects : public ::testing::TestWithParam<BadInput> {};

TEST_P(CertX509Rejects, WithADiagnostic) {
    std::string error;
    const Bytes der = GetParam().der();
    EXPECT_FALSE(X509Certificate::FromDer(der.data(), der.size(), error));
    EXPECT_FALSE(error.empty());
}

// The outer length still announces the whole certificate, twice what is left.
Bytes Truncated() {
    Bytes der = TestCerts::Make().der;
    der.resize(der.size() / 2);
    return der;
}

// The certificate itself is intact; the extra byte lies after the end of its outer SEQUENCE.
Bytes WithTrailingByte() {
    Bytes der = TestCerts::Make().der;
    der.push_back(0x00);
    return der;
}

INSTANTIATE_TEST_SUITE_P(
    CertX509Inputs, CertX509Rejects,
    ::testing::Values(BadInput{"Empty", [] { return Bytes(); }},
                      BadInput{"Garbage", [] { return BytesOf("-----BEGIN nothing"); }},
                      BadInput{"Truncated", Truncated}, BadInput{"TrailingByte", WithTrailingByte}),
    [](const auto& info) { return std::string(info.param.name); });

// Kept apart from the Empty row because data() of an empty buffer need not be null.
TEST(CertX509Certificate, NullBufferIsRejected) {
    std::string error;
    EXPECT_FALSE(X509Certificate::FromDer(nullptr, 0, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
