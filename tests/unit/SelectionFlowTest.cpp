#include <gtest/gtest.h>

#include "app/PVLog.h"
#include "support/TokenFixture.h"

using namespace std::string_literals;

namespace {

class SelectionFlowTest : public TokenFixture {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        second = TestCerts::Make({.commonName = "Ravi Kumar", .keyUsage = 0x80, .keyIndex = 2});
        Json slot = StandardSlot();
        slot["objects"].push_back(CertObject(second, "ravi\0"s));
        slot["objects"].push_back(KeyObject(second, "ravi\0"s));
        Configure(Json::array({slot}));
        AppLogLevel = DEBUG;
    }
    OpResult Select() { return runner.Host().GetSelCertFromToken(); }
    size_t Count(const std::string& fn) { return CallsOf(fn).size(); }

    TestCerts::Cert second;
};

TEST_F(SelectionFlowTest, FirstRequestLoadsTheListAndAnswersTheRecord) {
    runner.ui.QueueOk();
    OpResult result = Select();
    ASSERT_TRUE(result.success) << result.text;
    Json record = Json::parse(result.text);
    EXPECT_EQ(record["CKA_ID"], "signer");
    EXPECT_EQ(record, runner.tokens.TokenCertList[0]);
    EXPECT_EQ(runner.ui.rows.size(), 2u);
    EXPECT_FALSE(runner.ui.shown);
    EXPECT_FALSE(runner.ui.busy);
    EXPECT_EQ(runner.ui.events,
              (std::vector<std::string>{"show", "busy:1", "append", "clear", "append", "append",
                                        "select:0", "busy:0", "hide"}));
    std::string log = dir.Log();
    size_t loading = log.find("0 Items in Certificate List. Loading List...");
    ASSERT_NE(loading, std::string::npos);
    EXPECT_NE(log.find("2 items Loaded in Certificate List.", loading), std::string::npos);
    EXPECT_NE(log.find("Opening Select Certificate Dialog"), std::string::npos);
    EXPECT_NE(log.find("Select Certificate Dialog Closed"), std::string::npos);
    EXPECT_GE(runner.ui.pausedMs, 3 * 250) << "draws before reading the token, then waits in turns";
}

TEST_F(SelectionFlowTest, LaterRequestsReuseTheListAndItsSelection) {
    runner.ui.QueueDoubleClick(1);
    ASSERT_EQ(Json::parse(Select().text)["CKA_ID"], "ravi");
    size_t finds = Count("C_FindObjectsInit");
    runner.ui.events.clear();
    runner.ui.QueueOk();
    OpResult again = Select();
    ASSERT_TRUE(again.success);
    EXPECT_EQ(Json::parse(again.text)["CKA_ID"], "ravi")
        << "the row chosen last time stays selected";
    EXPECT_EQ(Count("C_FindObjectsInit"), finds) << "the token must not be read again";
    EXPECT_EQ(runner.ui.events, (std::vector<std::string>{"show", "hide"}));
}

TEST_F(SelectionFlowTest, CancelAnswersTheCancelText) {
    runner.ui.QueueCancel();
    OpResult result = Select();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text, "User Canceled without Selecting Certificate.");
    EXPECT_EQ(runner.ui.rows.size(), 2u) << "the list stays for the next request";
}

// A binary CKA_ID that starts with a zero byte reads as an empty text; its row is still a choice.
TEST_F(SelectionFlowTest, RowWithAnEmptyIdentifierIsAChoice) {
    Configure(
        Json::array({{{"id", 1}, {"objects", Json::array({CertObject(signer, "\0\x01\x02"s)})}}}));
    runner.ui.QueueOk();
    OpResult result = Select();
    ASSERT_TRUE(result.success) << result.text;
    EXPECT_EQ(Json::parse(result.text)["CKA_ID"], "");
    EXPECT_EQ(runner.selection.selRow, 0);
}

TEST_F(SelectionFlowTest, OkWithoutAValidRowNeverReadsOutsideTheList) {
    for (int row : {-1, 2, 99}) {
        runner.selection.selCKA_ID = "stale";
        runner.selection.SelectCertDisplayListCKA_ID = {"signer", "ravi"};
        runner.selection.bSelCertUIOpen = true;
        runner.selection.OnOk(row);
        EXPECT_EQ(runner.selection.selCKA_ID, "") << row;
        EXPECT_FALSE(runner.selection.bSelCertUIOpen);
    }
}

TEST_F(SelectionFlowTest, SessionFailureUndoesTheLoadAndTheNextRequestLoadsAgain) {
    mock.SetTokenPresent(1, false);
    OpResult result = Select();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text, "No slot with token attached.");
    EXPECT_TRUE(runner.ui.rows.empty());
    EXPECT_FALSE(runner.ui.shown);
    EXPECT_FALSE(runner.ui.busy);
    EXPECT_FALSE(runner.selection.bSelCertUIOpen);

    mock.SetTokenPresent(1, true);
    runner.ui.QueueOk();
    EXPECT_TRUE(Select().success);
    EXPECT_EQ(runner.ui.rows.size(), 2u);
}

TEST_F(SelectionFlowTest, ListingFailureIsReportedByTheActionAfterUndoingTheLoad) {
    Configure(
        Json::array({StandardSlot()}),
        Json::array({{{"fn", "C_GetAttributeValue"}, {"rv", CKR_GENERAL_ERROR}, {"times", 1}}}));
    OpResult result = Select();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text,
              "Error  in GetSelCertFromToken(): [CKR_ERROR in BuildTokenCertList - "
              "C_GetAttributeValue for "
              "Sizing] ErrCode = 0x00000005.");
    EXPECT_TRUE(runner.ui.rows.empty());
    EXPECT_FALSE(runner.ui.shown);
    EXPECT_FALSE(runner.ui.busy);
    runner.ui.QueueOk();
    EXPECT_TRUE(Select().success) << "the session stays open and the list loads again";
}

TEST_F(SelectionFlowTest, TokenWithOnlyChainCertificatesLoadsAgainNextTime) {
    Configure(Json::array({{{"id", 1}, {"objects", Json::array({CertObject(ca, "ca\0"s)})}}}));
    runner.ui.QueueOk();
    OpResult result = Select();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text, "Select Certificate Response Empty.");
    EXPECT_NE(dir.Log().find("0 items Loaded in Certificate List."), std::string::npos);
    EXPECT_EQ(runner.ui.selected, -1);
    size_t finds = Count("C_FindObjectsInit");
    runner.ui.QueueCancel();
    Select();
    EXPECT_EQ(Count("C_FindObjectsInit"), finds + 1);
}

TEST_F(SelectionFlowTest, ChoiceMissingFromTheRecordsIsReported) {
    runner.ui.QueueOk();
    ASSERT_TRUE(Select().success);
    runner.tokens.TokenCertList.erase(0);
    runner.ui.QueueOk();
    OpResult result = Select();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text,
              "GetSelCertFromToken - Selected Key ID Not Found in Certificates List: signer");
}

}  // namespace
