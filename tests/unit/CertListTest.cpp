/*
 * Runs the token certificate listing against a scripted PKCS#11 module and checks its results in
 * the returned cards, the CKA_ID list passed in, the JSON records and the log. A test describes
 * the token's contents with Configure or keeps the fixture's default, opens a session, lists, and
 * then compares. The session has to be open before the listing, and after a second Configure it is
 * opened again. The fault tests separate errors that leave the session open from a pulled token,
 * which resets the token state.
 */
#include <gtest/gtest.h>

#include "app/PVLog.h"
#include "platform/Codec.h"
#include "support/TokenFixture.h"

using namespace std::string_literals;

namespace {

// Ids() and Records() return references to state that List() refills, so tests call List() first
// and read them afterwards. A second List() changes what both of them show.
class CertListTest : public TokenFixture {
  protected:
    // The cards' HTML, in row order.
    std::vector<std::string> List() {
        std::vector<std::string> html;
        for (const CertCard& card :
             runner.tokens.BuildTokenCertList(runner.selection.SelectCertDisplayListCKA_ID))
            html.push_back(card.html);
        return html;
    }
    const std::vector<std::string>& Ids() { return runner.selection.SelectCertDisplayListCKA_ID; }
    const Json& Records() { return runner.tokens.CertList(); }
};

TEST_F(CertListTest, ChainCertificatesAreRecordedButNotOffered) {
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    std::vector<std::string> cards = List();
    // ASSERT ends the test here, because cards[0] on an empty vector would be undefined behaviour.
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_NE(cards[0].find("Asha Verma"), std::string::npos);
    EXPECT_EQ(Ids(), std::vector<std::string>{"signer"});
    // The CA certificate is recorded too, while the card and the selectable identifier exist for
    // the signer alone. Records() can therefore be longer than Ids(), and an index into one does
    // not fit the other.
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_FALSE(Records()[0]["ChainCert"].get<bool>());
    EXPECT_EQ(Records()[0]["CKA_ID"], "signer");
    EXPECT_TRUE(Records()[1]["ChainCert"].get<bool>());
    EXPECT_EQ(Records()[1]["CKA_ID"], "ca");
    std::vector<std::string> keys;
    for (const auto& [key, value] : Records()[0].items()) keys.push_back(key);
    // Comparing vectors makes the order of the keys count, so Json has to keep members in the
    // order they were written; a sorted object would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"SelCertSubject", "CertThumbPrint", "eMail",
                                              "ValidFrom", "ExpDate", "PublicKey", "Cert",
                                              "ChainCert", "CKA_ID", "CKA_IDHex"}));
}

TEST_F(CertListTest, SearchUsesTheCertificateTemplateOneObjectAtATime) {
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    List();
    Json search = CallsOf("C_FindObjectsInit").at(0)["template"];
    ASSERT_EQ(search.size(), 3u);
    EXPECT_EQ(search[0]["type"], CKA_CLASS);
    // CKO_CERTIFICATE is 1, held in an 8-byte little-endian CK_ULONG, so the low byte 01 comes
    // first. The expected text depends on that size and byte order.
    EXPECT_EQ(search[0]["hex"], "0100000000000000");
    EXPECT_EQ(search[1]["type"], CKA_CERTIFICATE_TYPE);
    // CKC_X_509 is 0, hence eight zero bytes.
    EXPECT_EQ(search[1]["hex"], "0000000000000000");
    EXPECT_EQ(search[2]["type"], CKA_TOKEN);
    EXPECT_EQ(search[2]["len"], 1);
    for (const Json& find : CallsOf("C_FindObjects")) EXPECT_EQ(find["maxCount"], 1);
    // Two certificates with two calls each give 4, which also shows that the chain certificate's
    // attributes are read in full.
    EXPECT_EQ(CallsOf("C_GetAttributeValue").size(), 4u) << "sizes, then values, per certificate";
    // PKCS#11 allows one active search per session, so a search left open would make the next
    // C_FindObjectsInit fail.
    EXPECT_EQ(CallsOf("C_FindObjectsFinal").size(), 1u);
}

struct IdCase {
    const char* name;
    std::string stored;
    std::string text;
    std::string hex;
};

class CertListIdTest : public CertListTest, public ::testing::WithParamInterface<IdCase> {};

// The stored bytes are read in two ways: the text ends at the first zero byte, while the hex
// covers the full length. For 61 62 63 00 that gives "abc" and "61626300".
TEST_P(CertListIdTest, IdentifierIsReadAsZeroTerminatedText) {
    Configure(Json::array(
        {{{"id", 1}, {"objects", Json::array({CertObject(signer, GetParam().stored)})}}}));
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    List();
    EXPECT_EQ(Records().at(0)["CKA_ID"], GetParam().text);
    EXPECT_EQ(Records().at(0)["CKA_IDHex"], GetParam().hex) << "every byte, in lower case";
    EXPECT_EQ(Ids(), std::vector<std::string>{GetParam().text});
}

// The s suffix builds each string with its full length. Without it, construction would stop at the
// first zero byte and LettersAndZero would store the same bytes as NoZero.
INSTANTIATE_TEST_SUITE_P(
    Values, CertListIdTest,
    ::testing::Values(
        IdCase{"LettersAndZero", "abc\0"s, "abc", "61626300"},
        IdCase{"NoZero", "abc"s, "abc", "616263"},
        IdCase{"ZeroInTheMiddle",
               "\x01\x02\x03\x04\0\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\xab"s,
               "\x01\x02\x03\x04", "0102030400060708090a0b0c0d0e0f10111213ab"},
        IdCase{"Empty", ""s, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CertListTest, OnlyChainCertificatesGiveNoCardsButAreCounted) {
    Configure(Json::array({{{"id", 1}, {"objects", Json::array({CertObject(ca, "ca\0"s)})}}}));
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    EXPECT_TRUE(List().empty());
    EXPECT_TRUE(Ids().empty());
    EXPECT_EQ(Records().size(), 1u);
    // The message is about a token with no certificate at all. Finding a chain certificate is
    // enough to keep it out of the log, even though nothing can be offered.
    EXPECT_EQ(dir.Log().find("Can't find X.509 Certificate in Token"), std::string::npos);
}

// The slot has no "objects" entry, so the search finds nothing. That has to end in empty results
// and a log line, not in an exception.
TEST_F(CertListTest, EmptyTokenIsNotAFailure) {
    Configure(Json::array({{{"id", 1}}}));
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    EXPECT_TRUE(List().empty());
    EXPECT_TRUE(Records().empty());
    EXPECT_NE(dir.Log().find("Can't find X.509 Certificate in Token"), std::string::npos);
}

TEST_F(CertListTest, UndecodableCertificateIsShownAsItsError) {
    Json garbage = {{"class", "certificate"}, {"id_hex", "7800"}, {"value_hex", "3003020101"}};
    Configure(Json::array({{{"id", 1}, {"objects", Json::array({garbage})}}}));
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    std::vector<std::string> cards = List();
    ASSERT_EQ(cards.size(), 1u);
    // rfind with position 0 looks for a match at the very start, so this tests for a prefix.
    EXPECT_EQ(cards[0].rfind("PVHostError: ", 0), 0u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : Records()[0].items()) keys.push_back(key);
    // The error text takes the place of the subject, dates and other decoded fields. The chain
    // flag and both identifier forms stay, as they don't depend on decoding the certificate.
    EXPECT_EQ(keys, (std::vector<std::string>{"ErrMsg", "ChainCert", "CKA_ID", "CKA_IDHex"}));
}

TEST_F(CertListTest, SecondListingStartsFromNothing) {
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    List();
    Configure(Json::array({{{"id", 1}, {"objects", Json::array({CertObject(ca, "ca\0"s)})}}}));
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    List();
    // The first listing left two records and one identifier. Results that were added to instead of
    // replaced would show 3 records here and still hold "signer".
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_TRUE(Ids().empty());
}

struct ListFault {
    const char* fn;
    // Number of calls to fn that succeed before the failing one. For C_GetAttributeValue, 0 hits
    // the sizing call and 1 the call that fetches the values.
    unsigned long after;
    const char* label;
};

class CertListFaultTest : public CertListTest, public ::testing::WithParamInterface<ListFault> {};

TEST_P(CertListFaultTest, FailingCallIsRaisedWithItsLabel) {
    Configure(
        Json::array({StandardSlot()}),
        Json::array(
            {{{"fn", GetParam().fn}, {"rv", CKR_GENERAL_ERROR}, {"after", GetParam().after}}}));
    // The fault is already set up at this point, so opening the session must succeed without
    // running into it.
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    // CKR_GENERAL_ERROR is 5, printed as eight hex digits.
    std::string expected = "[CKR_ERROR in "s + GetParam().label + "] ErrCode = 0x00000005.";
    try {
        List();
        ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), expected);
    }
    EXPECT_NE(dir.Log().find("Error  in GetTokenCertList(): " + expected), std::string::npos);
    // An ordinary module error does not close the session, unlike a pulled token.
    EXPECT_EQ(runner.tokens.State(), TOKEN_SESSION_OPEN);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CertListFaultTest,
    ::testing::Values(
        ListFault{"C_FindObjectsInit", 0, "BuildTokenCertList - C_FindObjectsInit"},
        ListFault{"C_FindObjects", 1, "BuildTokenCertList - C_FindObjects"},
        ListFault{"C_FindObjectsFinal", 0, "BuildTokenCertList - C_FindObjectsFinal"},
        ListFault{"C_GetAttributeValue", 0, "BuildTokenCertList - C_GetAttributeValue for Sizing"},
        ListFault{"C_GetAttributeValue", 1, "BuildTokenCertList - C_GetAttributeValue"}),
    [](const auto& info) {
        // Drops the "C_" prefix and adds the count, because two cases share C_GetAttributeValue
        // and test names within a suite must differ: GetAttributeValue0 and GetAttributeValue1.
        return std::string(info.param.fn).substr(2) + std::to_string(info.param.after);
    });

// A module that refuses CKA_ID of one certificate (CKR_ATTRIBUTE_TYPE_INVALID) must not make
// the rest of the token unusable; SoftHSM gives every certificate a CKA_ID, the test module can
// hold one without.
TEST_F(CertListTest, CertificateWithoutIdentifierIsLeftOutAndLogged) {
    // This object has no id_hex and stands first, so the listing must carry on past it to reach
    // the signer.
    Json noId = {{"class", "certificate"}, {"value_hex", Codec::HexEncode(ca.der)}};
    Configure(Json::array({{{"id", 1},
                            {"objects", Json::array({noId, CertObject(signer, "signer\0"s),
                                                     KeyObject(signer, "signer\0"s)})}}}));
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    EXPECT_EQ(List().size(), 1u);
    ASSERT_EQ(runner.tokens.CertList().size(), 1u);
    EXPECT_EQ(runner.tokens.CertList()[0]["CKA_ID"], "signer");
    // The certificate left out takes no place in CertIds() either, so both lists hold one entry.
    EXPECT_EQ(runner.tokens.CertIds(), (std::vector<Bytes>{CkaIdOf("signer")}));
    EXPECT_NE(dir.Log().find("Certificate without CKA_ID left out of the list: C=IN, O=Test CA, "
                             "CN=Test Root"),
              std::string::npos)
        << dir.Log();
}

TEST_F(CertListTest, PulledTokenDropsBackSoTheNextRequestStartsAfresh) {
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    List();
    const std::uint64_t listed = runner.tokens.ListGeneration();
    mock.SetTokenPresent(1, false);
    // The failing listing has to do the clean-up itself: the checks below follow with no further
    // token request in between.
    EXPECT_THROW(List(), std::runtime_error);
    EXPECT_EQ(runner.tokens.State(), TOKEN_NOT_FOUND);
    EXPECT_TRUE(runner.tokens.CertList().empty());
    EXPECT_NE(runner.tokens.ListGeneration(), listed) << "a copy of the old list is not current";
    // Counted before the session is reopened, so this one C_Finalize belongs to the reset after
    // the removal.
    EXPECT_EQ(CallsOf("C_Finalize").size(), 1u);
    mock.SetTokenPresent(1, true);
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    EXPECT_EQ(List().size(), 1u);
}

}  // namespace
