/*
 * Drives the native messaging host through its byte streams and checks the exact answers. A
 * request is a four-byte length followed by a JSON body; HostRunner feeds such frames to the host
 * and returns the bodies of the answers, or the raw output from ServeRaw. Most tests use the Ping
 * action, which echoes its text in an answer with status 0, so whatever the reader made of a body
 * can be seen in the reply. The rest covers where reading stops, what is skipped and what happens
 * at the size limits. Some tests also read the log from the working directory.
 */
#include <gtest/gtest.h>

#include "app/PVLog.h"
#include "host/MessageChannel.h"
#include "platform/Json.h"
#include "support/FrameIo.h"
#include "support/HostRunner.h"
#include "support/TempWorkDir.h"

using FrameIo::Frame;
using FrameIo::Length;

namespace {

// Both arguments go into the JSON as they are, so a caller has to pass text that is already
// escaped.
std::string Ping(const std::string& text, const std::string& nonce) {
    return R"({"action":"Ping","text":")" + text + R"(","nonce":")" + nonce + R"("})";
}

std::string Repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

class ChannelTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse, so the working directory is there
    // before the runner and outlives it.
    TempWorkDir dir;
    HostRunner runner;
};

TEST_F(ChannelTest, AnswersCarryStatusResultAndNonceInOrder) {
    // The second request has neither text nor nonce; both must come back as empty strings, not be
    // left out. Comparing whole strings also fixes the order of the keys.
    auto frames = runner.Serve(Frame(Ping("hello", "n-1")) + Frame(R"({"action":"Ping"})"));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], R"({"status_cd":0,"result":"PVHost Error: echo: hello","nonce":"n-1"})");
    EXPECT_EQ(frames[1], R"({"status_cd":0,"result":"PVHost Error: echo: ","nonce":""})");
}

TEST_F(ChannelTest, SuccessResponseHasStatusOneAndTheTextUnchanged) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    std::FILE* in = FrameIo::InputOf("");
    PVNativeMessagingHost host(runner.ui, runner.relay, runner.tokens, runner.selection, in, out);
    // Called directly because Ping answers with status 0. The result is JSON itself and must
    // arrive as one escaped string.
    host.ReturnResult({true, R"({"a":"b"})"}, "xyz");
    // open_memstream makes buffer and size valid only after a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the caller, hence the free.
    std::fclose(out);
    std::fclose(in);
    std::string output(buffer, size);
    free(buffer);
    EXPECT_EQ(FrameIo::Frames(output).at(0),
              R"({"status_cd":1,"result":"{\"a\":\"b\"}","nonce":"xyz"})");
}

TEST_F(ChannelTest, ResponseLengthIsLittleEndian) {
    // Measures the answer around an empty text, 58 bytes, and fills the rest with 242 letters to
    // get a body of exactly 300 bytes, or 304 with the length in front.
    size_t overhead = runner.Serve(Frame(Ping("", ""))).at(0).size();
    std::string output = runner.ServeRaw(Frame(Ping(std::string(300 - overhead, 'x'), "")));
    ASSERT_EQ(output.size(), 304u);
    // 300 is 0x012C, lowest byte first. The explicit 4 is needed because the literal holds zero
    // bytes, where a plain conversion would stop.
    EXPECT_EQ(output.substr(0, 4), std::string("\x2C\x01\x00\x00", 4));
}

TEST_F(ChannelTest, BodyThatIsNotJsonIsAnEmptyRequest) {
    // The second body is valid JSON but not an object; it is treated like the two that do not
    // parse. Each still gets its answer.
    auto frames = runner.Serve(Frame("hello") + Frame("[1,2]") + Frame("{\"action\":"));
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& frame : frames)
        EXPECT_EQ(frame, R"({"status_cd":0,"result":"PVHost Error: echo: ","nonce":""})");
}

// Whatever path a body takes through the reader, the request must be the one a general JSON
// parser reads from it.
TEST_F(ChannelTest, RequestIsWhatAGeneralParserReads) {
    const std::vector<std::string> bodies = {
        R"({"action":"Ping","text":"plain","nonce":"1"})",
        R"(  {  "action" : "Ping" ,"text":"spaced" , "nonce":"2" }  )",
        R"({"action":"Ping","text":"esc\"aped \\ \u00e9 \n","nonce":"3"})",
        "{\"action\":\"Ping\",\"text\":\"r\xC3\xA9sum\xC3\xA9\",\"nonce\":\"4\"}",
        R"({"action":"Ping","text":12.5,"nonce":"5"})",
        R"({"action":"Ping","text":{"nested":true},"nonce":"6"})",
        R"({"action":"Ping","text":"first","text":"second","nonce":"7"})",
        R"({"action":"Ping","text":"trailing",})",
        R"({"action":"Ping","text":"unterminated)",
        R"({})",
        R"({"action":"Ping","text":"x"} extra)",
    };
    for (const std::string& body : bodies) {
        // With exceptions off, a body that does not parse gives a discarded value. That is not an
        // object, so it falls to the empty request on the next line, as the host is expected to
        // do.
        Json expected = Json::parse(body, nullptr, false);
        if (!expected.is_object()) expected = Json::object();
        auto frames = runner.Serve(Frame(body));
        ASSERT_EQ(frames.size(), 1u) << body;
        Json answer = Json::parse(frames[0]);
        EXPECT_EQ(answer["result"], "PVHost Error: echo: " + JsonText(expected, "text")) << body;
        EXPECT_EQ(answer["nonce"], JsonText(expected, "nonce")) << body;
    }
}

TEST_F(ChannelTest, BodyIsParsedUpToItsFirstNul) {
    // The zero byte is added as a counted string, since "\0" as a literal would append nothing.
    // The announced length covers the garbage too, and the second frame is understood only if all
    // of it was consumed.
    std::string body = Ping("before", "n") + std::string(1, '\0') + "trailing garbage";
    auto frames = runner.Serve(Frame(body) + Frame(Ping("next", "m")));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], R"({"status_cd":0,"result":"PVHost Error: echo: before","nonce":"n"})");
    EXPECT_EQ(frames[1], R"({"status_cd":0,"result":"PVHost Error: echo: next","nonce":"m"})");
}

// The input is raw bytes put between two good frames.
struct EndCase {
    const char* name;
    std::string input;
};

// ChannelTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ChannelEndTest : public ChannelTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ChannelEndTest, EndsWithoutAnsweringWhatFollows) {
    auto frames =
        runner.Serve(Frame(Ping("first", "1")) + GetParam().input + Frame(Ping("late", "2")));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].find("echo: first"), std::string::npos);
    EXPECT_TRUE(runner.ui.closed);
    EXPECT_NE(dir.Log().find("Exiting ReadStdin Loop and Closing Host Application."),
              std::string::npos);
}

// Read as a signed 32-bit number, the last two are the lowest value and -1. They end the loop,
// unlike a positive length over the limit, which is skipped.
INSTANTIATE_TEST_SUITE_P(Lengths, ChannelEndTest,
                         ::testing::Values(EndCase{"Zero", Length(0)},
                                           EndCase{"TopBitSet", Length(0x80000000u)},
                                           EndCase{"Negative", Length(0xFFFFFFFFu)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, PartialLengthEndsSilently) {
    // One to three bytes cannot make a length, so there is no request to answer.
    for (int bytes = 1; bytes <= 3; ++bytes) {
        auto frames = runner.Serve(std::string(bytes, '\x05'));
        EXPECT_TRUE(frames.empty()) << bytes << " length bytes";
    }
}

TEST_F(ChannelTest, InputEndingInsideABodyIsHandledWithWhatArrived) {
    std::string body = Ping("cut", "c");
    // Announces 40 bytes more than follow. The part that arrived is a complete object, so it is
    // answered normally.
    auto frames = runner.Serve(Length(static_cast<uint32_t>(body.size() + 40)) + body);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"({"status_cd":0,"result":"PVHost Error: echo: cut","nonce":"c"})");
}

TEST_F(ChannelTest, OversizeRequestIsSkippedAndTheHostKeepsServing) {
    // One byte over the limit of 67108864. The host has to read past the whole body, or its
    // letters would be taken for the next length and the Ping after it would be lost. The body is
    // not parsed, so the nonce in the failure is empty.
    uint32_t announced = static_cast<uint32_t>(MessageChannel::kMaxRequestBytes + 1);
    std::string input = Length(announced) + std::string(announced, 'z') + Frame(Ping("after", "a"));
    auto frames = runner.Serve(input);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(
        frames[0],
        R"({"status_cd":0,"result":"PVHost Error: Request of 67108865 bytes exceeds the limit of 67108864 bytes; it was not read.","nonce":""})");
    EXPECT_EQ(frames[1], R"({"status_cd":0,"result":"PVHost Error: echo: after","nonce":"a"})");
}

TEST_F(ChannelTest, ResponseOverTheBrowserLimitBecomesAFailure) {
    // The text alone fills the limit, so the JSON around it takes the answer over. The failure
    // still carries the nonce.
    std::string text(MessageChannel::kMaxResponseBytes, 'q');
    auto frames = runner.Serve(Frame(Ping(text, "big")) + Frame(Ping("small", "s")));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_LE(frames[0].size(), MessageChannel::kMaxResponseBytes);
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(frames[0].rfind(R"({"status_cd":0,"result":"PVHost Error: Response of )", 0), 0u);
    EXPECT_NE(frames[0].find(R"(exceeds the browser's limit of 1048576 bytes.","nonce":"big"})"),
              std::string::npos);
    EXPECT_NE(frames[1].find("echo: small"), std::string::npos);
}

// The caller matches answers by their nonce, so every nonce comes back, as long as the answer
// that carries it stays within the browser's limit.
TEST_F(ChannelTest, AnyNonceThatFitsInAnAnswerIsEchoed) {
    const std::string empty = R"({"status_cd":0,"result":"PVHost Error: echo: ","nonce":""})";
    // The answer without a nonce is 58 bytes, which leaves 1048576 - 58 = 1048518. A nonce of that
    // many plain letters makes an answer of exactly the limit, which must still go out whole.
    const std::size_t fits = MessageChannel::kMaxResponseBytes - empty.size();
    for (std::size_t length : {1025u, 5000u, 100000u, static_cast<unsigned>(fits)}) {
        const std::string nonce(length, 'n');
        auto frames = runner.Serve(Frame(Ping("", nonce)));
        ASSERT_EQ(frames.size(), 1u) << length;
        EXPECT_EQ(frames[0],
                  R"({"status_cd":0,"result":"PVHost Error: echo: ","nonce":")" + nonce + R"("})")
            << length;
    }
}

// Made when the test runs: megabytes made while the tests are registered would cost every test
// process their making.
struct LongNonceCase {
    const char* name;
    std::string (*nonce)();  // as the request writes it
};

class ChannelNonceTest : public ChannelTest, public ::testing::WithParamInterface<LongNonceCase> {};

// A frame over 1 MiB makes the browser close the port, which ends the host. When the nonce alone
// takes even the failure that says so past the limit, that failure goes without it; the caller
// matches it to the oldest request still waiting, as for a request that could not be read.
TEST_P(ChannelNonceTest, NonceTooLargeForAnyAnswerIsLeftOutOfTheFailure) {
    // The nonce is placed in the request in its escaped form, as the table writes it.
    const std::string request = R"({"action":"Ping","nonce":")" + GetParam().nonce() + R"("})";
    auto frames = runner.Serve(Frame(request) + Frame(Ping("after", "a")));
    ASSERT_EQ(frames.size(), 2u);
    // The expected length comes from building the full answer here: parsing undoes the request's
    // escapes and dump writes them again as an answer would.
    const std::size_t answer = Json{{"status_cd", 0},
                                    {"result", "PVHost Error: echo: "},
                                    {"nonce", Json::parse(request)["nonce"]}}
                                   .dump()
                                   .size();
    // Guards the table: a nonce that still fitted would test nothing.
    EXPECT_GT(answer, MessageChannel::kMaxResponseBytes);
    EXPECT_EQ(frames[0],
              R"({"status_cd":0,"result":"PVHost Error: Response of )" + std::to_string(answer) +
                  R"( bytes exceeds the browser's limit of 1048576 bytes.","nonce":""})");
    EXPECT_EQ(frames[1], R"({"status_cd":0,"result":"PVHost Error: echo: after","nonce":"a"})");
    EXPECT_NE(dir.Log().find("bytes was left out of the answer: it does not fit in one."),
              std::string::npos);
}

// The last row repeats a piece of 21 bytes, which dump writes in the same 21 bytes, so its nonce
// takes 2,100,000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Nonces, ChannelNonceTest,
    ::testing::Values(
        LongNonceCase{"PlainJustOverTheLimit",
                      [] { return std::string(MessageChannel::kMaxResponseBytes, 'n'); }},
        LongNonceCase{"PlainOfTwoMebibytes",
                      [] { return std::string(2 * MessageChannel::kMaxResponseBytes, 'n'); }},
        // 200,000 bytes that the answer writes as 1.2 million: it is measured, not counted.
        LongNonceCase{"EscapedPastTheLimit", [] { return Repeated("\\u0001", 200000); }},
        // Over the limit as it stands: counted, with its escapes and accents as written.
        LongNonceCase{
            "AccentsQuotesAndControlsOverTheLimit",
            [] { return Repeated("caf\xC3\xA9 \\\"\\\\\\n\\u0007\xE2\x82\xAC", 100000); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure gives the length of the answer that it replaces, for a text of any characters,
// without that answer being built.
TEST_F(ChannelTest, TooLargeAnswerIsMeasuredAsItWouldBeWritten) {
    // Even the one-byte piece, repeated 1,100,000 times, passes the limit: its answer is 58 +
    // 1,100,000 + 1 = 1,100,059 bytes. The longest piece makes a request of about 11 million
    // bytes, still under the request limit.
    for (const char* piece : {"q", "\xC3\xA9", "\\\"\\t", "\\u0001\xF0\x9F\x98\x80"}) {
        const std::string request =
            R"({"action":"Ping","text":")" + Repeated(piece, 1100000) + R"(","nonce":"n"})";
        const std::string text = Json::parse(request)["text"];
        const std::size_t answer =
            Json{{"status_cd", 0}, {"result", "PVHost Error: echo: " + text}, {"nonce", "n"}}
                .dump()
                .size();
        auto frames = runner.Serve(Frame(request));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0],
                  R"({"status_cd":0,"result":"PVHost Error: Response of )" +
                      std::to_string(answer) +
                      R"( bytes exceeds the browser's limit of 1048576 bytes.","nonce":"n"})")
            << piece;
    }
}

TEST_F(ChannelTest, DebugLogHoldsTheFramingTraceAndTheBody) {
    // Set before the run, because the trace lines are expected at this level.
    AppLogLevel = DEBUG;
    runner.Serve(Frame(Ping("traced", "t")));
    std::string log = dir.Log();
    // The 45 is the size of the body that Ping builds from "traced" and "t", so changing either
    // text changes this line.
    for (const char* line :
         {"In CheckForInwordMsgFromBrowser", "In ReadStdin()", "after iSize == 4", "BUFFER LEN 45",
          "after iLen > 0", "ProcessInMessage Returned.", "PVHost Error: echo: traced"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find(Ping("traced", "t")), std::string::npos);
}

}  // namespace
