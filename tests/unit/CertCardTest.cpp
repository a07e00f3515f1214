#include <gtest/gtest.h>

#include "cert/CertCard.h"

namespace {

struct PlainCase {
    const char* html;
    const char* text;
};

class CertCardTextTest : public ::testing::TestWithParam<PlainCase> {};

TEST_P(CertCardTextTest, ReadsAsAScreenReaderShouldSayIt) {
    EXPECT_EQ(CertCard::PlainText(GetParam().html), GetParam().text);
}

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

TEST(CertCardTest, FromHtmlKeepsTheCardAndItsText) {
    CertCard card = CertCard::FromHtml("<b>Name</b>");
    EXPECT_EQ(card.html, "<b>Name</b>");
    EXPECT_EQ(card.text, "Name");
    EXPECT_TRUE(card.notice.empty());
    EXPECT_TRUE(card.valid);
}

}  // namespace
