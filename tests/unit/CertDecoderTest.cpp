/*
 * Checks what PVX509Decoder makes of a certificate's DER bytes: a JSON record, an HTML card for
 * the selection list, and the reason why a certificate is not offered. Most tests generate a
 * certificate with chosen subject, dates and key usage, decode it through the Details or Card
 * helper, and compare exact strings. Bad input is followed through all outputs, since record, card
 * and log must carry the same diagnostic. Log tests depend on the global AppLogLevel and on the
 * log in a TempWorkDir, so both are set up before the decoder runs.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/PVLog.h"
#include "cert/PVX509Decoder.h"
#include "platform/Codec.h"
#include "platform/X509Certificate.h"
#include "support/TempWorkDir.h"
#include "support/TestCertOpenSsl.h"
#include "support/TestCerts.h"

namespace {

// 2026-01-05T08:03:09Z: month, day, hour, minute and second are all single digits, so a missing
// leading zero would show in ValidFrom.
constexpr std::time_t k2026Jan05At080309 = 1767600189;
constexpr std::time_t k2026Dec15At100000 = 1797328800;
constexpr long kDay = 24 * 3600;

// Not alphabetical, so the record has to keep the order in which its members were added; a JSON
// type that sorts its keys would fail the comparison.
const std::vector<std::string> kMemberOrder = {
    "SelCertSubject", "CertThumbPrint", "eMail", "ValidFrom", "ExpDate", "PublicKey", "Cert"};

std::vector<std::string> MemberNames(const Json& record) {
    std::vector<std::string> names;
    for (const auto& member : record.items()) names.push_back(member.key());
    return names;
}

// Each call uses a new decoder, so no result can depend on an earlier certificate.
Json Details(const Bytes& der) {
    return PVX509Decoder().GetX509CertDetails(der.data(), der.size());
}

std::string Card(const Bytes& der) {
    return PVX509Decoder().GetX509CertHTML(der.data(), der.size());
}

// Turns the certificate's key into one of an unknown algorithm while the DER still parses. The
// pattern is the tag 06, the length 09 and the nine bytes of the rsaEncryption identifier; only
// the last of these eleven bytes, at index 10, changes from 01 to 63, so no enclosing length has
// to be adjusted. The signature no longer fits the contents, which does not matter to tests that
// only decode.
Bytes WithUnknownKeyAlgorithm(Bytes der) {
    const Bytes rsaEncryption{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    auto at = std::search(der.begin(), der.end(), rsaEncryption.begin(), rsaEncryption.end());
    if (at == der.end()) throw std::runtime_error("no rsaEncryption OID");
    at[10] = 0x63;
    return der;
}

// Sets TZ for the test's lifetime, so that local-time mistakes show up.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied before setenv, which may invalidate the pointer from getenv. The optional tells a
        // variable that was not set from one set to an empty string, so the destructor can restore
        // either state.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        // The C library keeps its own copy of the zone, so it must be told to read TZ again after
        // each change.
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> previous_;
};

struct DetailsCase {
    const char* name;
    TestCerts::Options options;
    std::string subject;
    std::string email;
};

void PrintTo(const DetailsCase& c, std::ostream* os) { *os << c.name; }

class CertDecoderDetails : public ::testing::TestWithParam<DetailsCase> {};

// The copied options receive fixed dates, so each row states only what affects subject and e-mail.
// An absent e-mail must give an empty string and not a missing member, because the list of names
// is the same for every row.
TEST_P(CertDecoderDetails, HaveTheSevenMembersInOrder) {
    TestCerts::Options options = GetParam().options;
    options.notBeforeAt = k2026Jan05At080309;
    options.notAfterAt = k2026Dec15At100000;
    const TestCerts::Cert made = TestCerts::Make(options);
    const Json record = Details(made.der);
    EXPECT_EQ(MemberNames(record), kMemberOrder);
    for (const auto& member : record.items()) EXPECT_TRUE(member.value().is_string());
    EXPECT_EQ(JsonText(record, "SelCertSubject"), GetParam().subject);
    EXPECT_EQ(JsonText(record, "eMail"), GetParam().email);
    EXPECT_EQ(JsonText(record, "ValidFrom"), "2026-01-05T08:03:09Z");
    EXPECT_EQ(JsonText(record, "ExpDate"), "Tue, 15 Dec 2026 10:00:00 GMT");
    // Cert must decode to the very bytes that were passed in, not to a re-encoded certificate.
    EXPECT_EQ(Codec::Base64Decode(JsonText(record, "Cert")), made.der);
}

// The first row sets an e-mail address yet expects none in the subject: it belongs in eMail alone.
// The ChainCertificate row gets a full record, although the card of such a certificate is just
// "ChainCert".
INSTANTIATE_TEST_SUITE_P(
    CertDecoderSubjects, CertDecoderDetails,
    ::testing::Values(
        DetailsCase{"EmailAndOrganisation",
                    {.organisation = "Org", .commonName = "Name", .email = "name@org.in"},
                    "C=IN, O=Org, CN=Name",
                    "name@org.in"},
        DetailsCase{"NeitherEmailNorOrganisation",
                    {.organisation = "", .commonName = "Name"},
                    "C=IN, CN=Name",
                    ""},
        DetailsCase{"ChainCertificate",
                    {.commonName = "Root", .keyUsage = 0x06, .isCa = true},
                    "C=IN, O=Test Org, CN=Root",
                    ""},
        DetailsCase{"WithoutKeyUsage",
                    {.commonName = "Plain", .keyUsage = std::nullopt},
                    "C=IN, O=Test Org, CN=Plain",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CertDecoderDetailsKey, PublicKeyIsThePkcs1KeyOfTheCertificate) {
    const TestCerts::Cert made = TestCerts::Make();
    const std::optional<Bytes> der = Codec::Base64Decode(JsonText(Details(made.der), "PublicKey"));
    ASSERT_TRUE(der);
    // d2i_PublicKey advances the pointer it is given, so it gets a separate cursor.
    const unsigned char* cursor = der->data();
    // For an RSA key this reads the bare PKCS#1 structure. An export wrapped in a
    // SubjectPublicKeyInfo would not parse and would stop the test at the assertion below.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der->size())),
        EVP_PKEY_free);
    ASSERT_TRUE(key);
    // Compared with 1 exactly, because EVP_PKEY_eq returns negative values for keys it cannot
    // compare, and those would count as true.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), made.key.get()), 1);
}

class CertDecoderTimeZones : public ::testing::TestWithParam<const char*> {};

// Both ends of the validity are the same instant, so one certificate checks the two date formats
// against local-time conversion.
TEST_P(CertDecoderTimeZones, ValidFromIsUtcAndExpDateRfc822) {
    ScopedTimeZone zone(GetParam());
    const TestCerts::Cert made =
        TestCerts::Make({.notBeforeAt = k2026Dec15At100000, .notAfterAt = k2026Dec15At100000});
    const Json record = Details(made.der);
    EXPECT_EQ(JsonText(record, "ValidFrom"), "2026-12-15T10:00:00Z");
    EXPECT_EQ(JsonText(record, "ExpDate"), "Tue, 15 Dec 2026 10:00:00 GMT");
}

// Zones on both sides of UTC: 10:00 UTC is 15:30 in Kolkata and 05:00 in New York. In Kiritimati,
// 14 hours ahead, it is already midnight on 16 December, so there even the date would be wrong.
INSTANTIATE_TEST_SUITE_P(CertDecoderZones, CertDecoderTimeZones,
                         ::testing::Values("Asia/Kolkata", "America/New_York", "UTC",
                                           "Pacific/Kiritimati"));

TEST(CertDecoderThumbprint, IsStableAndEqualsTheOpensslFingerprint) {
    TempWorkDir dir;
    const TestCerts::Cert made = TestCerts::Make({.commonName = "Thumb"});
    const std::string first = JsonText(Details(made.der), "CertThumbPrint");
    EXPECT_EQ(JsonText(Details(made.der), "CertThumbPrint"), first);
    dir.Write("cert.der", std::string(made.der.begin(), made.der.end()));
    const TestCertOpenSsl::Result fingerprint =
        TestCertOpenSsl::Run("x509 -inform DER -in '" + (dir.Path() / "cert.der").string() +
                             "' -noout -fingerprint -sha1");
    ASSERT_EQ(fingerprint.exitStatus, 0) << fingerprint.output;
    // OpenSSL prints a label, '=' and then hex pairs joined by colons, ending in a newline. With
    // the label, colons and newline removed, the 20 bytes of a SHA-1 digest leave 40 upper-case
    // digits.
    std::string expected = fingerprint.output.substr(fingerprint.output.find('=') + 1);
    std::erase(expected, ':');
    std::erase(expected, '\n');
    EXPECT_EQ(first, expected);
    EXPECT_EQ(first.size(), 40u);
}

TEST(CertDecoderThumbprint, DiffersBetweenCertificates) {
    // Two certificates made from the same default options must still differ, as the thumbprint
    // identifies one certificate and not its subject.
    EXPECT_NE(JsonText(Details(TestCerts::Make().der), "CertThumbPrint"),
              JsonText(Details(TestCerts::Make().der), "CertThumbPrint"));
}

// The buffer is made when the test runs: a certificate made while the tests are registered
// would cost every test process a key generation.
struct Unloadable {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing and
    // convert to it.
    Bytes (*der)();
};

void PrintTo(const Unloadable& c, std::ostream* os) { *os << c.name; }

// The outer SEQUENCE still announces its full length, so the parser runs out of bytes.
Bytes HalfACertificate() {
    Bytes der = TestCerts::Make().der;
    der.resize(der.size() / 2);
    return der;
}

// Four ways to fail: no bytes at all, bytes that are not DER, a SEQUENCE tag with no length after
// it, and a certificate cut in half.
const Unloadable kUnloadable[] = {
    {"Empty", [] { return Bytes(); }},
    {"Garbage", [] { return BytesOf("garbage, not DER"); }},
    {"SingleByte", [] { return Bytes{0x30}; }},
    {"Truncated", HalfACertificate},
};

// The selection list reads both of a certificate from one parse: the same as apart, for an end
// entity, a CA, a key that cannot be exported and buffers that do not load.
TEST(CertDecoderBoth, SameAsTheRecordAndTheCardApart) {
    // The order matters: the check after the loop takes index 1 as the authority certificate.
    const Bytes cases[] = {TestCerts::Make().der, TestCerts::Make({.keyUsage = 0x06}).der,
                           WithUnknownKeyAlgorithm(TestCerts::Make().der), HalfACertificate(),
                           Bytes()};
    for (const Bytes& der : cases) {
        const auto [record, card] =
            PVX509Decoder().GetX509CertDetailsAndHTML(der.data(), der.size());
        EXPECT_EQ(record, Details(der));
        EXPECT_EQ(card, Card(der));
    }
    // Comparing the two paths with each other would pass if both were wrong in the same way, so
    // one card is also held against its literal text.
    EXPECT_EQ(Card(cases[1]), "ChainCert");
}

class CertDecoderUnloadable : public ::testing::TestWithParam<Unloadable> {};

TEST_P(CertDecoderUnloadable, RecordHoldsOnlyErrMsgAndCardTheSameDiagnostic) {
    TempWorkDir dir;
    // The diagnostic is logged at debug level, so the level must be lowered before the decoder
    // runs.
    AppLogLevel = DEBUG;
    const Bytes der = GetParam().der();
    const Json record = Details(der);
    // An assertion rather than an expectation, because the lines below make sense only if ErrMsg
    // is there.
    ASSERT_EQ(MemberNames(record), std::vector<std::string>{"ErrMsg"});
    const std::string diagnostic = JsonText(record, "ErrMsg");
    EXPECT_FALSE(diagnostic.empty());
    EXPECT_EQ(Card(der), "PVHostError: " + diagnostic);
    EXPECT_NE(dir.Log().find(diagnostic), std::string::npos);
    EXPECT_EQ(dir.Log().find("Load Certificate Success"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CertDecoderBuffers, CertDecoderUnloadable,
                         ::testing::ValuesIn(kUnloadable),
                         [](const auto& info) { return std::string(info.param.name); });

// A null pointer with size 0 must be reported like any other unreadable buffer, in both outputs.
TEST(CertDecoderDetailsFailure, NullBufferGivesErrMsg) {
    EXPECT_EQ(MemberNames(PVX509Decoder().GetX509CertDetails(nullptr, 0)),
              std::vector<std::string>{"ErrMsg"});
    EXPECT_EQ(PVX509Decoder().GetX509CertHTML(nullptr, 0).rfind("PVHostError: ", 0), 0u);
}

// The record is filled in order and stops at the first failure. PublicKey fails, so the five
// members before it remain, ErrMsg is added, and Cert, which would follow, is missing as well.
TEST(CertDecoderDetailsFailure, UnexportableKeyEndsAfterExpDateWithErrMsg) {
    TempWorkDir dir;
    AppLogLevel = DEBUG;
    const Json record = Details(WithUnknownKeyAlgorithm(TestCerts::Make().der));
    EXPECT_EQ(MemberNames(record),
              (std::vector<std::string>{"SelCertSubject", "CertThumbPrint", "eMail", "ValidFrom",
                                        "ExpDate", "ErrMsg"}));
    const std::string diagnostic = JsonText(record, "ErrMsg");
    EXPECT_FALSE(diagnostic.empty());
    EXPECT_NE(dir.Log().find(diagnostic), std::string::npos);
}

TEST(CertDecoderDetailsLog, SuccessIsLoggedAtDebugOnly) {
    TempWorkDir dir;
    const Bytes der = TestCerts::Make().der;
    Details(der);
    // Nothing may be logged yet, so the test needs a level above debug when it starts; only then
    // does the second call show that debug makes the difference.
    EXPECT_EQ(dir.Log(), "");
    AppLogLevel = DEBUG;
    Details(der);
    EXPECT_NE(dir.Log().find(" GetX509CertDetails - Load Certificate Success\n"),
              std::string::npos);
}

// Builds the card of a certificate that is valid or expired. An empty e-mail removes the brackets,
// but an empty organisation keeps its line, giving "<br> <br>". Fields go in unescaped, so callers
// must pass names without markup, and the key text is fixed to RSA 2048, so only certificates with
// such a key match. A certificate that is not valid yet has its own literal card further down.
std::string ExpectedCard(const std::string& cn, const std::string& email, const std::string& o,
                         bool expired, const std::string& expiry) {
    return "<div style='font-family:verdana;'><span style='color:blue;'><b>" + cn + "</b>" +
           (email.empty() ? "" : "&nbsp;(" + email + ")") + "</span><br>" + o + " <br>" +
           (expired ? "<span style='font-size:80%;color:red'><b>Expired: "
                    : "<span style='font-size:80%;'><b>Valid upto: ") +
           expiry + "</b></span><br><span style='font-size:80%;'>RSA 2048</span></div><hr>";
}

std::string Rfc822(std::time_t instant) {
    std::tm parts{};
    // UTC conversion, so the expected text does not depend on the zone of the machine. The result
    // is 29 characters long, well within the buffer.
    gmtime_r(&instant, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

struct CardCase {
    const char* name;
    std::optional<unsigned> keyUsage;
    std::string email;
    std::string organisation;
    // Seconds from the present to the end of validity; a negative value makes an expired
    // certificate.
    long notAfterOffset;
    // When set, the card is the bare word "ChainCert" and the expired flag has no effect.
    bool chainCert;
    bool expired;
    bool isCa = false;
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class CertDecoderCard : public ::testing::TestWithParam<CardCase> {};

TEST_P(CertDecoderCard, FollowsKeyUsageAndExpiry) {
    const CardCase& c = GetParam();
    // The clock is read once, so the certificate and the expected text name the same second.
    const std::time_t notAfter = std::time(nullptr) + c.notAfterOffset;
    const TestCerts::Cert made = TestCerts::Make({.organisation = c.organisation,
                                                  .commonName = "Card Holder",
                                                  .email = c.email,
                                                  .keyUsage = c.keyUsage,
                                                  .isCa = c.isCa,
                                                  .notBeforeAt = notAfter - 30 * kDay,
                                                  .notAfterAt = notAfter});
    const std::string expected = c.chainCert ? "ChainCert"
                                             : ExpectedCard("Card Holder", c.email, c.organisation,
                                                            c.expired, Rfc822(notAfter));
    EXPECT_EQ(Card(made.der), expected);
}

// A full card needs bit 0x80 or 0x40, digitalSignature or nonRepudiation, or no key usage
// extension at all. So 0xA0 passes through its 0x80, while 0x20 alone gives "ChainCert". An
// extension that is present but empty also hides the certificate, unlike an absent one. Being a CA
// overrides all of this: 0x86 has the 0x80 bit and is still a chain certificate.
INSTANTIATE_TEST_SUITE_P(
    CertDecoderTable, CertDecoderCard,
    ::testing::Values(
        CardCase{"SigningValid", 0xC0, "holder@org.in", "Org", kDay, false, false},
        CardCase{"SigningExpired", 0xC0, "holder@org.in", "Org", -kDay, false, true},
        CardCase{"DigitalSignatureAndEncipherment", 0xA0, "holder@org.in", "Org", kDay, false,
                 false},
        CardCase{"KeyEnciphermentOnly", 0x20, "holder@org.in", "Org", kDay, true, false},
        CardCase{"EncipherOnly", 0x01, "", "Org", kDay, true, false},
        CardCase{"KeyAgreementAndDataEncipherment", 0x18, "", "Org", kDay, true, false},
        CardCase{"EmptyKeyUsage", 0x00, "", "Org", kDay, true, false},
        CardCase{"NoEmailNoOrganisation", 0x80, "", "", kDay, false, false},
        CardCase{"NoEmailNoOrganisationExpired", 0x40, "", "", -kDay, false, true},
        CardCase{"CertAndCrlSigningOnly", 0x06, "holder@org.in", "Org", kDay, true, false},
        CardCase{"ChainCertEvenWhenExpired", 0x04, "", "Org", -kDay, true, true},
        CardCase{"AllUsages", 0xFF, "holder@org.in", "Org", kDay, false, false},
        CardCase{"AuthorityWithDigitalSignature", 0x86, "", "Org", kDay, true, false, true},
        CardCase{"AuthorityWithoutKeyUsage", std::nullopt, "", "Org", kDay, true, false, true},
        CardCase{"NoKeyUsage", std::nullopt, "holder@org.in", "Org", kDay, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FixedCard {
    const char* name;
    std::time_t notBefore;
    std::time_t notAfter;
    std::string card;
};

void PrintTo(const FixedCard& c, std::ostream* os) { *os << c.name; }

class CertDecoderFixedCard : public ::testing::TestWithParam<FixedCard> {};

// Compares with whole literals instead of ExpectedCard, so a mistake in that helper cannot hide
// one in the card.
TEST_P(CertDecoderFixedCard, IsExact) {
    const TestCerts::Cert made = TestCerts::Make({.organisation = "Org",
                                                  .commonName = "Name",
                                                  .email = "name@org.in",
                                                  .notBeforeAt = GetParam().notBefore,
                                                  .notAfterAt = GetParam().notAfter});
    EXPECT_EQ(Card(made.der), GetParam().card);
}

// The dates are far enough from the present to need no clock: the first validity ended in 2020,
// the second runs until 2098, and the third begins only then.
INSTANTIATE_TEST_SUITE_P(
    CertDecoderTexts, CertDecoderFixedCard,
    ::testing::Values(
        FixedCard{"Expired", 1591012800 - 400 * kDay, 1591012800,
                  "<div style='font-family:verdana;'><span style='color:blue;'><b>Name</b>&nbsp;("
                  "name@org.in)</span><br>Org <br><span style='font-size:80%;color:red'><b>"
                  "Expired: Mon, 01 Jun 2020 12:00:00 GMT</b></span><br><span "
                  "style='font-size:80%;'>RSA 2048</span></div><hr>"},
        FixedCard{"Valid", 1591012800, 4052462400,
                  "<div style='font-family:verdana;'><span style='color:blue;'><b>Name</b>&nbsp;("
                  "name@org.in)</span><br>Org <br><span style='font-size:80%;'><b>"
                  "Valid upto: Sun, 01 Jun 2098 12:00:00 GMT</b></span><br><span "
                  "style='font-size:80%;'>RSA 2048</span></div><hr>"},
        // Not valid yet: the start date, in the colour of an expired certificate.
        FixedCard{"NotYetValid", 4052462400, 4052462400 + 400 * kDay,
                  "<div style='font-family:verdana;'><span style='color:blue;'><b>Name</b>&nbsp;("
                  "name@org.in)</span><br>Org <br><span style='font-size:80%;color:red'><b>"
                  "Valid from: Sun, 01 Jun 2098 12:00:00 GMT</b></span><br><span "
                  "style='font-size:80%;'>RSA 2048</span></div><hr>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A subject must not make its card look like another's: every field is text, never markup.
TEST(CertDecoderCardText, EscapesEveryCertificateField) {
    const TestCerts::Cert made = TestCerts::Make({.organisation = "Kumar & Co. <Accounts>",
                                                  .commonName = "Ravi <b>Kumar</b> & Sons",
                                                  .email = "a<b>@c.in"});
    const std::string card = Card(made.der);
    // Only the start of the card is compared, since the dates are left to the defaults; it covers
    // all three fields taken from the subject's data.
    EXPECT_EQ(card.rfind("<div style='font-family:verdana;'><span style='color:blue;'><b>Ravi "
                         "&lt;b&gt;Kumar&lt;/b&gt; &amp; Sons</b>&nbsp;(a&lt;b&gt;@c.in)</span><br>"
                         "Kumar &amp; Co. &lt;Accounts&gt; <br>",
                         0),
              0u)
        << card;
    // Escaping belongs to the card alone. Callers of the record get the subject as the certificate
    // holds it.
    EXPECT_EQ(JsonText(Details(made.der), "SelCertSubject"),
              "C=IN, O=Kumar & Co. <Accounts>, CN=Ravi <b>Kumar</b> & Sons")
        << "the record keeps the exact text";
}

struct HiddenCase {
    const char* name;
    std::optional<unsigned> keyUsage;
    bool isCa;
    // A part of the reason; empty for a certificate that is offered.
    const char* reason;
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class CertDecoderHidden : public ::testing::TestWithParam<HiddenCase> {};

// Parses the certificate first, because WhyHidden takes a parsed one, and then looks for part of
// the sentence so that its other wording can change.
TEST_P(CertDecoderHidden, SaysWhyACertificateIsNotOffered) {
    const HiddenCase& c = GetParam();
    const TestCerts::Cert made = TestCerts::Make({.keyUsage = c.keyUsage, .isCa = c.isCa});
    std::string error;
    std::optional<X509Certificate> cert =
        X509Certificate::FromDer(made.der.data(), made.der.size(), error);
    ASSERT_TRUE(cert) << error;
    std::optional<std::string> why = PVX509Decoder::WhyHidden(*cert);
    // Converted to std::string, as comparing the pointer with "" would compare addresses. An
    // offered certificate must give no reason at all, not an empty one.
    if (std::string(c.reason).empty()) {
        EXPECT_FALSE(why) << *why;
        return;
    }
    ASSERT_TRUE(why);
    EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
}

// The key usage reason comes before the CA one: with 0x06 the authority is described by what its
// key may sign, and only 0x86 or a missing extension leads to basicConstraints. For 0x30 the
// message names both bits that are set, and for an empty extension it says "(none)".
INSTANTIATE_TEST_SUITE_P(
    Reasons, CertDecoderHidden,
    ::testing::Values(
        HiddenCase{"Signing", 0xC0, false, ""}, HiddenCase{"NoKeyUsage", std::nullopt, false, ""},
        HiddenCase{"AuthorityOnly", 0x06, true,
                   "only signs certificates and revocation lists (a certificate authority's"},
        HiddenCase{"AuthorityThatSigns", 0x86, true, "basicConstraints CA:TRUE"},
        HiddenCase{"AuthorityWithoutKeyUsage", std::nullopt, true, "basicConstraints CA:TRUE"},
        HiddenCase{"EncryptionOnly", 0x30, false,
                   "(keyEncipherment, dataEncipherment) has neither digitalSignature nor "
                   "nonRepudiation"},
        HiddenCase{"NothingAllowed", 0x00, false, "(none) has neither"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CertDecoderCardKey, NamesTheKeyTypeAndSize) {
    // Holds the key itself, so the table mixes RSA and elliptic curve keys; the former are shown
    // by size, the latter by curve name.
    struct Case {
        TestCerts::KeyPtr key;
        const char* text;
    };
    const Case cases[] = {{TestCerts::Key(), "RSA 2048"},
                          {TestCerts::EcKey("P-256"), "EC P-256"},
                          {TestCerts::EcKey("P-384"), "EC P-384"},
                          {TestCerts::EcKey("P-521"), "EC P-521"}};
    for (const Case& c : cases) {
        const std::string card = Card(TestCerts::Make({.key = c.key}).der);
        EXPECT_NE(card.find(std::string("<span style='font-size:80%;'>") + c.text + "</span>"),
                  std::string::npos)
            << card;
    }
}

struct UsageLogCase {
    std::optional<unsigned> keyUsage;
    std::string line;
};

// These rows have no name, so the expected log line identifies them in messages.
void PrintTo(const UsageLogCase& c, std::ostream* os) { *os << c.line; }

class CertDecoderCardLog : public ::testing::TestWithParam<UsageLogCase> {};

TEST_P(CertDecoderCardLog, ShowsKeyUsageInDecimal) {
    TempWorkDir dir;
    AppLogLevel = DEBUG;
    Card(TestCerts::Make({.keyUsage = GetParam().keyUsage}).der);
    const std::string log = dir.Log();
    const size_t loaded = log.find(" GetX509CertHTML - Load Certificate Success\n");
    // The leading space and closing newline make the match exact: without the newline, "Key
    // Usages: 6" would also be found in "Key Usages: 64".
    const size_t usage = log.find(" " + GetParam().line + "\n");
    EXPECT_NE(loaded, std::string::npos) << log;
    EXPECT_NE(usage, std::string::npos) << log;
    // The usage can be read only from a loaded certificate, so its line must come after the
    // success line.
    EXPECT_LT(loaded, usage);
}

// Usages are logged in decimal, so 0xC0 reads as 192. A missing extension is logged as 0, although
// such a certificate can still be offered.
INSTANTIATE_TEST_SUITE_P(CertDecoderValues, CertDecoderCardLog,
                         ::testing::Values(UsageLogCase{0xC0, "Key Usages: 192"},
                                           UsageLogCase{0x06, "Key Usages: 6"},
                                           UsageLogCase{std::nullopt, "Key Usages: 0"}));

TEST(CertDecoderCardLogLevel, NothingIsLoggedAboveDebug) {
    TempWorkDir dir;
    AppLogLevel = INFO;
    Card(TestCerts::Make().der);
    // An empty buffer takes the failure path, which must be as silent at this level as the success
    // above it.
    Card(Bytes{});
    EXPECT_EQ(dir.Log(), "");
}

}  // namespace
