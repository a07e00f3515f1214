#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "app/PVLog.h"
#include "support/FrameIo.h"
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
    EXPECT_EQ(record, runner.tokens.CertList()[0]);
    EXPECT_EQ(runner.ui.rows.size(), 2u);
    EXPECT_FALSE(runner.ui.shown);
    EXPECT_FALSE(runner.ui.busy);
    // The window shows with its placeholder, then the cards replace it in one go.
    EXPECT_EQ(runner.ui.events, (std::vector<std::string>{"busy:1", "append", "show", "clear",
                                                          "append", "select:0", "busy:0", "hide"}));
    std::string log = dir.Log();
    size_t loading = log.find("0 Items in Certificate List. Loading List...");
    ASSERT_NE(loading, std::string::npos);
    EXPECT_NE(log.find("2 items Loaded in Certificate List.", loading), std::string::npos);
    EXPECT_NE(log.find("Opening Select Certificate Dialog"), std::string::npos);
    EXPECT_NE(log.find("Select Certificate Dialog Closed"), std::string::npos);
}

// The token is read while the desktop draws the window and its placeholder, and the cards
// replace the placeholder only once it has been on the screen.
TEST_F(SelectionFlowTest, TheTokenIsReadWhileThePlaceholderIsDrawn) {
    // A desktop that has drawn the window only once the module has been asked for its slots: a
    // flow that waited for the drawing before reading the token would never see it drawn.
    runner.ui.drawnWhen = [this] { return Count("C_GetSlotList") > 0; };
    runner.ui.QueueOk();
    ASSERT_TRUE(Select().success);
    EXPECT_EQ(runner.ui.events,
              (std::vector<std::string>{"busy:1", "append", "show", "drawn", "clear", "append",
                                        "select:0", "busy:0", "hide"}));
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
        runner.selection.bChoiceOffered = true;
        EXPECT_TRUE(runner.selection.OnOk(row));
        EXPECT_EQ(runner.selection.selCKA_ID, "") << row;
        EXPECT_FALSE(runner.selection.bSelCertUIOpen);
    }
}

// While "Loading..." stands in for the cards there is nothing to choose: an OK then, whether
// on a first load or a load after the list was emptied with old key identifiers still about,
// must be dropped, and the answer is the choice made once the cards show.
TEST_F(SelectionFlowTest, OkWhileTheListLoadsIsIgnored) {
    // A token slow enough to list for the presses to come while only the placeholder shows.
    mock.Configure(Json{{"slots", Json::array({StandardSlot()})},
                        {"delays", Json::array({{{"fn", "C_FindObjects"}, {"ms", 100}}})}});
    for (const char* stale : {"", "ravi"}) {
        runner.ui.ClearList();
        runner.selection.SelectCertDisplayListCKA_ID.clear();
        if (*stale) runner.selection.SelectCertDisplayListCKA_ID = {stale};
        runner.ui.PressOkWhileLoading(3);
        runner.ui.QueueDoubleClick(0);
        OpResult result = Select();
        ASSERT_TRUE(result.success) << result.text;
        EXPECT_EQ(Json::parse(result.text)["CKA_ID"], "signer") << "stale: " << stale;
        EXPECT_FALSE(runner.selection.bChoiceOffered);
    }
    std::string log = dir.Log();
    size_t ignored = log.find("Certificate List still Loading, Selection Ignored.");
    ASSERT_NE(ignored, std::string::npos);
    EXPECT_LT(ignored, log.find("2 items Loaded in Certificate List."));
    size_t presses = 0;
    for (size_t at = ignored; at != std::string::npos;
         at = log.find("Certificate List still Loading, Selection Ignored.", at + 1))
        ++presses;
    EXPECT_EQ(presses, 6u) << "three presses in each round, none of them taken";
}

// The browser's pipes to the host, as the browser holds them.
struct BrowserPipes {
    BrowserPipes() {
        int input[2], output[2];
        EXPECT_EQ(pipe(input), 0);
        EXPECT_EQ(pipe(output), 0);
        in = fdopen(input[0], "rb");
        send = input[1];
        out = fdopen(output[1], "wb");
        receive = output[0];
    }
    ~BrowserPipes() {
        CloseSend();
        CloseReceive();
        std::fclose(in);
        if (out) std::fclose(out);
    }
    void Send(const std::string& bytes) {
        EXPECT_EQ(write(send, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void CloseSend() {
        if (send >= 0) close(send);
        send = -1;
    }
    void CloseReceive() {
        if (receive >= 0) close(receive);
        receive = -1;
    }
    std::string Received() {
        CloseSend();
        std::fclose(out);
        out = nullptr;
        std::string bytes;
        char chunk[4096];
        ssize_t got;
        while ((got = read(receive, chunk, sizeof chunk)) > 0) bytes.append(chunk, got);
        return bytes;
    }
    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
    int send = -1, receive = -1;
};

// A browser that closes the port while the window waits for a person: the window must go as
// Cancel would, and the host must end instead of waiting for a choice nobody will read.
TEST_F(SelectionFlowTest, BrowserGoneWhileTheWindowWaitsDeclinesAndEnds) {
    BrowserPipes browser;
    browser.Send(FrameIo::Frame(R"({"action":"GetSelCertFromToken","nonce":"gone"})"));
    browser.CloseSend();
    // No move is queued: only the hang-up can end the wait.
    PVNativeMessagingHost host(runner.ui, runner.relay, runner.tokens, runner.selection, browser.in,
                               browser.out);
    host.CheckForInwordMsgFromBrowser();
    EXPECT_TRUE(runner.ui.closed);
    EXPECT_FALSE(runner.ui.shown);
    auto frames = FrameIo::Frames(browser.Received());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Json::parse(frames[0])["result"],
              "PVHost Error: User Canceled without Selecting Certificate.");
    std::string log = dir.Log();
    size_t gone = log.find("Browser Closed the Connection, Closing Select Certificate Dialog");
    ASSERT_NE(gone, std::string::npos);
    EXPECT_NE(log.find("Exiting ReadStdin Loop and Closing Host Application.", gone),
              std::string::npos);
}

// The reader of standard output gone: the write fails, is logged, and the host ends as at the
// end of input, without reading the requests that are still waiting.
TEST_F(SelectionFlowTest, FailedWriteEndsTheHostLikeTheEndOfInput) {
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    BrowserPipes browser;
    browser.CloseReceive();
    std::string ping = FrameIo::Frame(R"({"action":"Ping","nonce":"1"})");
    browser.Send(ping + ping);
    PVNativeMessagingHost host(runner.ui, runner.relay, runner.tokens, runner.selection, browser.in,
                               browser.out);
    host.CheckForInwordMsgFromBrowser();
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(runner.ui.closed);
    std::string log = dir.Log();
    size_t failed =
        log.find("Error  in ReturnResult(): write to standard output failed: Broken pipe");
    ASSERT_NE(failed, std::string::npos) << log;
    size_t closed = log.find("Standard Output Closed by the Browser.", failed);
    ASSERT_NE(closed, std::string::npos);
    EXPECT_NE(log.find("Exiting ReadStdin Loop and Closing Host Application.", closed),
              std::string::npos);
    EXPECT_EQ(log.find("echo: ", failed), std::string::npos) << "the second Ping was not served";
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
    TokenListing listing = runner.Host().Access().Listing();
    listing.records.erase(0);
    runner.Host().Access().KeepListing(listing);
    runner.ui.QueueOk();
    OpResult result = Select();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text,
              "GetSelCertFromToken - Selected Key ID Not Found in Certificates List: signer");
}

}  // namespace

namespace {

// Tokens list an expired certificate first; Enter signs with the selected row.
TEST_F(SelectionFlowTest, ListOpensOnTheFirstCertificateValidNow) {
    const std::time_t now = std::time(nullptr);
    const TestCerts::Cert expired = TestCerts::Make(
        {.commonName = "Old Signer", .notBeforeAt = now - 800 * 86400, .notAfterAt = now - 86400});
    const TestCerts::Cert early = TestCerts::Make({.commonName = "Future Signer",
                                                   .notBeforeAt = now + 86400,
                                                   .notAfterAt = now + 800 * 86400});
    struct Case {
        const char* name;
        std::vector<const TestCerts::Cert*> certs;
        int selected;
    };
    const Case cases[] = {
        {"expired, then not yet valid, then valid", {&expired, &early, &signer}, 2},
        {"none valid", {&expired, &early}, 0},
        {"valid first", {&signer, &expired}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json objects = Json::array();
        for (size_t i = 0; i < c.certs.size(); ++i)
            objects.push_back(CertObject(*c.certs[i], "id" + std::to_string(i) + "\0"s));
        Configure(Json::array({{{"id", 1}, {"objects", objects}}}));
        HostRunner host;
        ASSERT_TRUE(host.LoadModule(MockModule::Path()).success);
        host.ui.QueueOk();
        OpResult chosen = host.Host().GetSelCertFromToken();
        ASSERT_TRUE(chosen.success) << chosen.text;
        EXPECT_EQ(Json::parse(chosen.text)["CKA_ID"], "id" + std::to_string(c.selected));
        EXPECT_NE(std::find(host.ui.events.begin(), host.ui.events.end(),
                            "select:" + std::to_string(c.selected)),
                  host.ui.events.end());
        EXPECT_EQ(host.ui.cards[0].valid, c.certs[0] == &signer);
    }
}

}  // namespace
