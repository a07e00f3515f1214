// The selection window with no token in the reader: it asks for one and waits, and goes on as
// soon as one is in, whichever way the module tells of it; Cancel, the end of the wait and the
// browser's going away answer that there is none.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/PVLog.h"
#include "platform/Codec.h"
#include "support/TokenFixture.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* kAuthToken = "sign me, once the token is in";
constexpr const char* kWaiting =
    "Insert your token or smart card / No token or smart card is in the reader.";
constexpr const char* kTakenOut = "Insert your token or smart card / The token was taken out.";
constexpr const char* kNoToken = "PVHost Error: No slot with token attached.";

using Answer = HostRunner::Answer;

// How a module tells of the token that comes.
struct ModuleKind {
    const char* name;
    const char* slotEvents;
    const char* newTokens;
    bool usbToken;
};

const ModuleKind kKinds[] = {
    // OpenSC: a slot event for a card put into a reader it knows.
    {"ReportsSlotEvents", "report", "at_once", false},
    // A reader that comes with the token is no slot event: the slot list shows it.
    {"AddsTheReaderOfAUsbToken", "report", "at_once", true},
    {"HasNoSlotEvents", "unsupported", "at_once", false},
    // SoftHSM: answers that nothing happened, and shows a new token only after C_Initialize.
    {"ShowsNewTokensOnlyWhenInitialised", "never", "at_initialize", false},
    {"ShowsANewReaderOnlyWhenInitialised", "unsupported", "at_initialize", true},
};

class TokenWaitTest : public TokenFixture {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        AppLogLevel = DEBUG;
        ConfigureKind(kKinds[0], false);
        runner.tokenWait = std::chrono::seconds(120);
    }
    void ConfigureKind(const ModuleKind& kind, bool present) {
        Json slot = StandardSlot();
        slot["token"] = present;
        slot["usb_token"] = kind.usbToken;
        mock.Configure(Json{{"slots", Json::array({slot})},
                            {"slot_events", kind.slotEvents},
                            {"new_tokens", kind.newTokens}});
    }
    std::vector<Answer> Serve(const std::vector<std::string>& requests) {
        return runner.Answers(requests);
    }
    Answer ServeOne(const std::string& request) {
        std::vector<Answer> answers = Serve({request});
        return answers.empty() ? Answer() : answers[0];
    }
    static std::string AuthRequest() {
        return Json{{"action", "SignAuthToken"}, {"authToken", kAuthToken}, {"nonce", "a"}}.dump();
    }
    static std::string SelectRequest() { return R"({"action":"GetSelCertFromToken","nonce":"s"})"; }
    void ExpectSignedBySigner(const Answer& answer) {
        ASSERT_EQ(answer.status, 1) << answer.result;
        std::optional<Bytes> signature = Codec::Base64Decode(answer.result);
        ASSERT_TRUE(signature);
        EXPECT_TRUE(VerifiesWith(X509_get0_pubkey(signer.x509.get()), CKM_SHA256_RSA_PKCS,
                                 BytesOf(kAuthToken), *signature));
    }
    // The token put in once the window has asked for it for `after`, then chosen and signed with.
    void UserPutsTheTokenInAndSigns(milliseconds after) {
        runner.ui.AtNotice(after, [this] { mock.SetTokenPresent(1, true); });
        runner.ui.QueueChoose("signer");
        runner.ui.QueuePin(kPin);
    }
    // Every C_Initialize of the test module has its C_Finalize: the wait leaves it as it found it.
    void ExpectModuleFinalised() {
        EXPECT_EQ(CallsOf("C_Initialize").size(), CallsOf("C_Finalize").size());
    }
};

class TokenWaitKindTest : public TokenWaitTest, public ::testing::WithParamInterface<ModuleKind> {};

TEST_P(TokenWaitKindTest, TokenPutInWhileTheWindowWaitsIsListedAndSigns) {
    ConfigureKind(GetParam(), false);
    UserPutsTheTokenInAndSigns(milliseconds(0));
    Answer answer = ServeOne(AuthRequest());
    ExpectSignedBySigner(answer);
    EXPECT_EQ(runner.ui.notices, std::vector<std::string>{kWaiting});
    EXPECT_FALSE(runner.ui.shown);
    EXPECT_FALSE(runner.ui.busy);
    EXPECT_EQ(runner.tokens.State(), TOKEN_LOGEDIN);
    // Asked for the token; the placeholder, then the cards, once it came, as if it had been in.
    const std::vector<std::string>& events = runner.ui.events;
    auto notice = std::find(events.begin(), events.end(), "notice");
    ASSERT_NE(notice, events.end());
    EXPECT_EQ(std::vector<std::string>(notice, notice + 6),
              (std::vector<std::string>{"notice", "clear", "busy:1", "append", "clear", "append"}));
    std::string log = dir.Log();
    EXPECT_NE(log.find("No Token in the Reader, Waiting 120 Seconds for one"), std::string::npos);
    EXPECT_NE(log.find("Token Inserted"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modules, TokenWaitKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenWaitTest, TokenThatComesAfterTwoSecondsIsListedAndSigns) {
    UserPutsTheTokenInAndSigns(milliseconds(2000));
    runner.ui.QueueChoose("signer");
    std::vector<Answer> answers = Serve({SelectRequest(), AuthRequest()});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(Json::parse(answers[0].result)["CKA_ID"], "signer");
    ExpectSignedBySigner(answers[1]);
    EXPECT_EQ(runner.ui.notices.size(), 1u) << "the second request finds the token in";
    // Looked at while it waited, and without blocking: slot events asked for in turns.
    EXPECT_GE(CallsOf("C_WaitForSlotEvent").size(), 3u);
    for (const Json& call : CallsOf("C_WaitForSlotEvent")) EXPECT_EQ(call["flags"], CKF_DONT_BLOCK);
}

TEST_F(TokenWaitTest, CancelWhileWaitingAnswersThatNoSlotHoldsAToken) {
    runner.ui.CancelAtNotice();
    Answer answer = ServeOne(SelectRequest());
    EXPECT_EQ(answer.result, kNoToken);
    EXPECT_FALSE(runner.ui.shown);
    EXPECT_FALSE(runner.ui.busy);
    EXPECT_TRUE(runner.ui.rows.empty());
    EXPECT_FALSE(runner.selection.bSelCertUIOpen);
    ExpectModuleFinalised();

    // The next request asks again, and the token put in meanwhile is used.
    mock.SetTokenPresent(1, true);
    runner.ui.QueueChoose("signer");
    EXPECT_EQ(ServeOne(SelectRequest()).status, 1);
}

TEST_F(TokenWaitTest, EndOfTheWaitAnswersThatNoSlotHoldsAToken) {
    runner.tokenWait = std::chrono::seconds(1);
    Answer answer = ServeOne(SelectRequest());
    EXPECT_EQ(answer.result, kNoToken);
    EXPECT_EQ(runner.ui.notices, std::vector<std::string>{kWaiting});
    EXPECT_FALSE(runner.ui.shown);
    ExpectModuleFinalised();
    EXPECT_NE(dir.Log().find("No Token Inserted within 1 Seconds"), std::string::npos);
}

TEST_F(TokenWaitTest, BrowserGoneWhileWaitingEndsTheWait) {
    runner.ui.AtNotice(milliseconds(0), [this] { runner.ui.browserGone = true; });
    Answer answer = ServeOne(SelectRequest());
    EXPECT_EQ(answer.result, kNoToken);
    EXPECT_TRUE(runner.ui.closed);
    ExpectModuleFinalised();
    std::string log = dir.Log();
    size_t gone = log.find("Browser Closed the Connection, Closing Select Certificate Dialog");
    ASSERT_NE(gone, std::string::npos);
    EXPECT_NE(log.find("Exiting ReadStdin Loop and Closing Host Application.", gone),
              std::string::npos);
}

TEST_F(TokenWaitTest, NoWaitAnswersAtOnce) {
    runner.tokenWait = std::chrono::seconds(0);
    Answer answer = ServeOne(SelectRequest());
    EXPECT_EQ(answer.result, kNoToken);
    EXPECT_TRUE(runner.ui.notices.empty());
    EXPECT_TRUE(CallsOf("C_WaitForSlotEvent").empty());
}

// The PDF signature shows no window, so there is nobody to ask for the token.
TEST_F(TokenWaitTest, PdfSignatureFailsAtOnce) {
    const std::string digest = Codec::Base64Encode(Bytes(32, 7));
    const Json pdf = {{"action", "PdfSignFromToken"}, {"hash", digest}, {"certThumbPrint", "AB"}};
    EXPECT_EQ(ServeOne(pdf.dump()).result,
              "PVHost Error: GetPdfSignature - Certificate Thumbprint Not Found in Certificates "
              "List: AB");

    mock.SetTokenPresent(1, true);
    runner.ui.QueueChoose("signer");
    Json record = Json::parse(ServeOne(SelectRequest()).result);
    mock.SetTokenPresent(1, false);
    Json listed = pdf;
    listed["certThumbPrint"] = record["CertThumbPrint"];
    Answer away = ServeOne(listed.dump());
    EXPECT_EQ(away.status, 0);
    EXPECT_NE(away.result.find("Error in GetTokenPvtKey(): "), std::string::npos) << away.result;
    EXPECT_TRUE(runner.ui.notices.empty()) << "nothing asked for the token";
}

// A token taken out while the window offers its cards: they are of a token that is gone, so the
// window says so and waits for it again.
TEST_F(TokenWaitTest, TokenTakenOutBeforeTheChoiceIsAskedForAgain) {
    mock.SetTokenPresent(1, true);
    runner.ui.QueueAction([this] { mock.SetTokenPresent(1, false); });
    runner.ui.QueueIdleUntilNotice();
    UserPutsTheTokenInAndSigns(milliseconds(0));
    Answer answer = ServeOne(AuthRequest());
    ExpectSignedBySigner(answer);
    EXPECT_EQ(runner.ui.notices, std::vector<std::string>{kTakenOut});
    EXPECT_NE(dir.Log().find("Token Removed while the Window waited for a Choice"),
              std::string::npos);
}

// With every token offered, one taken out leaves the cards of the others, read again; nothing
// is asked for while one is in.
TEST_F(TokenWaitTest, OneOfTwoTokensTakenOutLeavesTheOtherOffered) {
    Json second = StandardSlot(2);
    second["label"] = "Second";
    mock.Configure(Json{{"slots", Json::array({StandardSlot(1), second})}});
    runner.Host().UseAllSlots(true);
    runner.ui.QueueAction([this] { mock.SetTokenPresent(1, false); });
    runner.ui.QueueIdleUntil([this] { return runner.ui.rows.size() == 1; });
    runner.ui.QueueChoose("signer");
    OpResult choice = runner.Host().GetSelCertFromToken();
    ASSERT_TRUE(choice.success) << choice.text;
    EXPECT_NE(runner.ui.rows[0].find("Token: Second"), std::string::npos) << runner.ui.rows[0];
    EXPECT_TRUE(runner.ui.notices.empty());
}

// OpenSC without a reader (no PC/SC daemon here) lists no slot at all: the window waits for a
// token there as well. Its C_WaitForSlotEvent answers CKR_NO_EVENT without blocking, so slot
// events are asked for; it looks for new readers in C_GetSlotList (PKCS#11 3.0, 5.5), which
// the watch asks every round.
TEST(OpenScTokenWait, ReaderlessOpenScMakesTheWindowWait) {
    constexpr const char* kOpenSc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    if (!std::filesystem::exists(kOpenSc)) GTEST_SKIP() << kOpenSc << " is not installed";
    TempWorkDir dir;
    AppLogLevel = DEBUG;
    HostRunner runner;
    ASSERT_TRUE(runner.LoadModule(kOpenSc).success);
    runner.tokenWait = std::chrono::seconds(120);
    const char* probed =
        "C_WaitForSlotEvent without blocking: 0x00000008, slot events are asked for";
    runner.ui.AtNotice([&] { return dir.Log().find(probed) != std::string::npos; },
                       [&] { runner.ui.browserGone = true; });
    EXPECT_EQ(Json::parse(runner.Request(R"({"action":"GetSelCertFromToken"})"))["result"],
              kNoToken);
    EXPECT_EQ(runner.ui.notices, std::vector<std::string>{kWaiting});
}

}  // namespace
