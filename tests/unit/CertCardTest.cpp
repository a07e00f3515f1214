/*
 * Checks how certificates become the cards of a selection list, as HTML for the screen and as
 * plain text for a screen reader. The first half feeds fixed HTML to the text conversion alone.
 * The second half makes real certificates, passes their DER with a token label to CertCards::Make,
 * and compares the resulting html, text, notice and valid flag. Cards come back in the order of
 * the input, so the tests address them by index. Certificates are generated inside the tests, with
 * fixed dates where the expected text spells a date out.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <stdexcept>

#include "cert/CertCard.h"
#include "cert/CertCards.h"
#include "support/TestCerts.h"

namespace {

struct PlainCase {
    const char* html;
    const char* text;
};

class CertCardTextTest : public ::testing::TestWithParam<PlainCase> {};

TEST_P(CertCardTextTest, ReadsAsAScreenReaderShouldSayIt) {
    EXPECT_EQ(CertCard::PlainText(GetParam().html), GetParam().text);
}

// The rows pin down the conversion rules. Brackets holding only blanks or &nbsp; vanish, so "(
// &nbsp; ) (x) ()" leaves "(x)". Tags must go before entities are decoded, or the name written as
// &lt;b&gt;Kumar would lose its <b>. Unknown entities and a bare & stay as they are, a tag cut off
// at the end of input is dropped, and runs of blanks shrink to one. &#x4E2D; must come out as the
// three UTF-8 bytes E4 B8 AD.
INSTANTIATE_TEST_SUITE_P(
    Cards, CertCardTextTest,
    ::testing::Values(
        PlainCase{"<div><span><b>Asha Verma</b>&nbsp;(asha@example.in)</span><br>Verma &amp; Co "
                  "<br><span><b>Valid upto: Tue, 01 Jan 2030</b></span></div><hr>",
                  "Asha Verma, (asha@example.in), Verma & Co, Valid upto: Tue, 01 Jan 2030"},
        PlainCase{"<div><span><b>Ravi Iyer</b>&nbsp;()</span><br>Iyer &amp; Co <br></div>",
                  "Ravi Iyer, Iyer & Co"},
        PlainCase{"<b>Name</b> ( &nbsp; ) (x) ()", "Name, (x)"},
        PlainCase{"<h1 style='text-align:center;'>Loading...</h1>", "Loading..."},
        PlainCase{"Ravi &lt;b&gt;Kumar&lt;/b&gt; &#38; &#x4E2D;&quot;&apos;",
                  "Ravi <b>Kumar</b> & \xE4\xB8\xAD\"'"},
        PlainCase{"an &unknown; and a bare & stay", "an &unknown; and a bare & stay"},
        PlainCase{"  many \n\t blanks  ", "many blanks"}, PlainCase{"<b></b><i></i>", ""},
        PlainCase{"cut <b", "cut"}));

// A card built straight from HTML has no certificate to judge, so it starts valid and without a
// notice.
TEST(CertCardTest, FromHtmlKeepsTheCardAndItsText) {
    CertCard card = CertCard::FromHtml("<b>Name</b>");
    EXPECT_EQ(card.html, "<b>Name</b>");
    EXPECT_EQ(card.text, "Name");
    EXPECT_TRUE(card.notice.empty());
    EXPECT_TRUE(card.valid);
}

}  // namespace

// ---- the cards of the list's rows ----------------------------------------------------------

namespace {

// Both instants are noon UTC, 01 Jun 2020 and 01 Jun 2098, and the expected texts below spell them
// out; changing a number means changing those texts.
constexpr std::time_t k2020Jun01 = 1591012800;
constexpr std::time_t k2098Jun01 = 4052462400;
constexpr long kDay = 24 * 3600;

// Throws the parser's own message when a certificate does not load, so a broken fixture ends the
// test with its cause rather than with an empty optional.
X509Certificate Parsed(const TestCerts::Cert& cert) {
    std::string error;
    std::optional<X509Certificate> parsed =
        X509Certificate::FromDer(cert.der.data(), cert.der.size(), error);
    if (!parsed) throw std::runtime_error(error);
    return *parsed;
}

struct TextCase {
    const char* name;
    TestCerts::Options options;
    std::string text;
};

// GoogleTest calls this to print a parameter in its messages; a row is then known by its name.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class CertCardsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CertCardsText, IsTheCardsFieldsWithoutMarkupOrEmptyBrackets) {
    // The parameter is const, so a copy takes the dates. Setting them here lets the rows leave
    // them out and still expect "01 Jun 2098".
    TestCerts::Options options = GetParam().options;
    options.notBeforeAt = k2020Jun01;
    options.notAfterAt = k2098Jun01;
    const CertCard card = CertCards::Make({{TestCerts::Make(options).der, ""}}).at(0);
    EXPECT_EQ(card.text, GetParam().text);
    EXPECT_EQ(card.html.find("()"), std::string::npos) << card.html;
    // The text may hold a literal <b>Kumar, but the HTML must hold it escaped, or the subject
    // could add markup to the card.
    EXPECT_EQ(card.html.find("<b>Kumar"), std::string::npos) << card.html;
}

// An absent e-mail or organisation must take its separator and brackets with it: "Ravi Kumar, Org"
// and not "Ravi Kumar (), Org". The Markup row shows that the text carries the characters
// themselves, with no entities left.
INSTANTIATE_TEST_SUITE_P(
    Fields, CertCardsText,
    ::testing::Values(
        TextCase{"Everything",
                 {.organisation = "Verma & Co", .commonName = "Asha Verma", .email = "a@b.in"},
                 "Asha Verma (a@b.in), Verma & Co, Valid upto: Sun, 01 Jun 2098 12:00:00 GMT, "
                 "RSA 2048"},
        TextCase{"NoEmail",
                 {.organisation = "Org", .commonName = "Ravi Kumar"},
                 "Ravi Kumar, Org, Valid upto: Sun, 01 Jun 2098 12:00:00 GMT, RSA 2048"},
        TextCase{"NoOrganisation",
                 {.organisation = "", .commonName = "Ravi Kumar", .email = "r@k.in"},
                 "Ravi Kumar (r@k.in), Valid upto: Sun, 01 Jun 2098 12:00:00 GMT, RSA 2048"},
        TextCase{"Markup",
                 {.organisation = "Kumar & Co. <Accounts>",
                  .commonName = "Ravi <b>Kumar</b> & Sons",
                  .key = TestCerts::EcKey("P-384")},
                 "Ravi <b>Kumar</b> & Sons, Kumar & Co. <Accounts>, Valid upto: Sun, 01 Jun 2098 "
                 "12:00:00 GMT, EC P-384"}),
    [](const auto& info) { return std::string(info.param.name); });

// A renewal looks like the certificate it renews but for its dates: both rows then show their
// start date and serial number, and a row of another subject does not.
TEST(CertCardsTest, RowsOfOneSubjectShowTheirStartAndSerialNumber) {
    const TestCerts::Cert old = TestCerts::Make({.commonName = "Renée Dubois",
                                                 .notBeforeAt = k2020Jun01,
                                                 .notAfterAt = k2098Jun01,
                                                 .serial = 0x1A2B});
    // Same subject, but one day later at both ends and with another serial, so 01 Jun 2020 becomes
    // Tue, 02 Jun 2020. Only rows sharing a subject get the extra fields.
    const TestCerts::Cert renewed = TestCerts::Make({.commonName = "Renée Dubois",
                                                     .notBeforeAt = k2020Jun01 + kDay,
                                                     .notAfterAt = k2098Jun01 + kDay,
                                                     .serial = 0xC0FFEE});
    const TestCerts::Cert other = TestCerts::Make({.commonName = "Asha Verma"});
    const std::vector<CertCard> cards =
        CertCards::Make({{old.der, ""}, {renewed.der, ""}, {other.der, "Token <1> & Co"}});
    ASSERT_EQ(cards.size(), 3u);
    // The serial appears in upper-case hex without a prefix: 0x1A2B reads as 1A2B.
    EXPECT_NE(cards[0].text.find(", Valid upto: Sun, 01 Jun 2098 12:00:00 GMT, RSA 2048, Valid "
                                 "from: Mon, 01 Jun 2020 12:00:00 GMT, Serial: 1A2B"),
              std::string::npos)
        << cards[0].text;
    EXPECT_NE(cards[1].text.find(", Valid from: Tue, 02 Jun 2020 12:00:00 GMT, Serial: C0FFEE"),
              std::string::npos)
        << cards[1].text;
    EXPECT_NE(cards[1].html.find("Serial: C0FFEE"), std::string::npos);
    EXPECT_EQ(cards[2].text.find("Serial"), std::string::npos) << cards[2].text;
    // Cutting after the last ", " isolates the final field, which proves that the token label
    // closes the text. The same label is escaped in the HTML below.
    EXPECT_EQ(cards[2].text.substr(cards[2].text.rfind(", ") + 2), "Token: Token <1> & Co");
    EXPECT_NE(cards[2].html.find("Token: Token &lt;1&gt; &amp; Co</span></div><hr>"),
              std::string::npos)
        << cards[2].html;
}

TEST(CertCardsTest, NoticeSaysWhyAnExpiredOrEarlyCertificateIsRefused) {
    // Read once, so both ends of the expired certificate's validity count from the same instant:
    // it ran from 400 days ago until yesterday.
    const std::time_t now = std::time(nullptr);
    const TestCerts::Cert expired =
        TestCerts::Make({.notBeforeAt = now - 400 * kDay, .notAfterAt = now - kDay});
    const TestCerts::Cert early =
        TestCerts::Make({.notBeforeAt = k2098Jun01, .notAfterAt = k2098Jun01 + kDay});
    const TestCerts::Cert valid = TestCerts::Make();
    const std::vector<CertCard> cards =
        CertCards::Make({{expired.der, ""}, {early.der, ""}, {valid.der, ""}});
    // This date moves with the clock, so the expected sentence takes it from the parsed
    // certificate; the early certificate has a fixed date and can be spelled out.
    EXPECT_EQ(cards[0].notice, "This certificate expired on " + Parsed(expired).ValidToRfc822() +
                                   ": most portals refuse signatures made with it.");
    EXPECT_FALSE(cards[0].valid);
    EXPECT_EQ(cards[1].notice,
              "This certificate is valid only from Sun, 01 Jun 2098 12:00:00 GMT: most portals "
              "refuse signatures made with it before then.");
    EXPECT_FALSE(cards[1].valid);
    EXPECT_EQ(cards[2].notice, "");
    EXPECT_TRUE(cards[2].valid);
}

TEST(CertCardsTest, UnreadableCertificateIsItsErrorAndCannotSign) {
    const std::vector<CertCard> cards = CertCards::Make({{BytesOf("<not a certificate>"), ""}});
    ASSERT_EQ(cards.size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means the card begins
    // with this prefix.
    EXPECT_EQ(cards[0].html.rfind("PVHostError: ", 0), 0u);
    EXPECT_EQ(cards[0].text.rfind("PVHostError: ", 0), 0u);
    EXPECT_FALSE(cards[0].valid);
}

TEST(CertCardsTest, PinDialogNameAddsTheValidityWhenAsked) {
    const X509Certificate cert = Parsed(TestCerts::Make(
        {.commonName = "Renée Dubois", .notBeforeAt = k2020Jun01, .notAfterAt = k2098Jun01}));
    EXPECT_EQ(CertCards::Name(cert, false), "Renée Dubois");
    EXPECT_EQ(CertCards::Name(cert, true),
              "Renée Dubois, valid from Mon, 01 Jun 2020 12:00:00 GMT to Sun, 01 Jun 2098 "
              "12:00:00 GMT");
    // Without a common name the dialog falls back to the whole subject, so it still has something
    // to show.
    EXPECT_EQ(CertCards::Name(Parsed(TestCerts::Make({.commonName = ""})), false),
              "C=IN, O=Test Org");
}

}  // namespace
