#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/RequestParser.h"
#include "platform/Json.h"
#include "support/FrameIo.h"
#include "support/HostRunner.h"
#include "support/TempWorkDir.h"

using FrameIo::Frame;

namespace {

constexpr const char* kTooDeep =
    "PVHost Error: Request nests deeper than 64 levels; it was not served.";
constexpr const char* kTooManyMembers =
    "PVHost Error: Request has an object of more than 64 members; it was not served.";
const std::string kFffd = "\xEF\xBF\xBD";

std::string Nested(char open, std::size_t levels, const std::string& inner = "") {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open == '[' ? "[" : "{\"a\":";
    text += inner.empty() ? (open == '[' ? "" : "1") : inner;
    for (std::size_t i = 0; i < levels; ++i) text += open == '[' ? ']' : '}';
    return text;
}

// Members m0, m1, ... holding their number, then the nonce.
std::string ManyMembers(std::size_t count, const std::string& nonce) {
    std::string body = "{\"action\":\"Ping\"";
    for (std::size_t i = 1; i < count; ++i)
        body += ",\"m" + std::to_string(i) + "\":\"" + std::to_string(i) + "\"";
    return body + ",\"nonce\":\"" + nonce + "\"}";
}

class RequestReadingTest : public ::testing::Test {
  protected:
    // The answer to `body`, and that the host still serves the next request.
    Json Answer(const std::string& body) {
        auto frames = runner.Serve(Frame(body) + Frame(R"({"action":"Ping","nonce":"next"})"));
        EXPECT_EQ(frames.size(), 2u);
        if (frames.size() != 2) return Json::object();
        EXPECT_EQ(Json::parse(frames[1])["nonce"], "next") << "the host goes on serving";
        return Json::parse(frames[0]);
    }

    TempWorkDir dir;
    HostRunner runner;
};

struct DepthCase {
    const char* name;
    std::string body;
    const char* result;  // null: served, the echo of the text member
};

class RequestDepthTest : public RequestReadingTest,
                         public ::testing::WithParamInterface<DepthCase> {};

// The request object is level 1: a member may nest 63 levels more.
TEST_P(RequestDepthTest, DeepNestingIsRefusedUnderTheNonce) {
    Json answer = Answer(GetParam().body);
    EXPECT_EQ(answer["nonce"], "deep");
    if (GetParam().result) {
        EXPECT_EQ(answer["result"], GetParam().result);
    } else {
        Json request = Json::parse(GetParam().body);
        EXPECT_EQ(answer["result"], "PVHost Error: echo: " + request["text"].dump());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RequestDepthTest,
    ::testing::Values(
        DepthCase{"ArraysAtTheLimit",
                  R"({"action":"Ping","text":)" + Nested('[', 63) + R"(,"nonce":"deep"})", nullptr},
        DepthCase{"ObjectsAtTheLimit",
                  R"({"action":"Ping","text":)" + Nested('{', 63) + R"(,"nonce":"deep"})", nullptr},
        DepthCase{"ArraysOneLevelTooDeep",
                  R"({"action":"Ping","text":)" + Nested('[', 64) + R"(,"nonce":"deep"})",
                  kTooDeep},
        DepthCase{"HundredThousandArraysBeforeTheNonce",
                  R"({"action":"Ping","text":)" + Nested('[', 100000) + R"(,"nonce":"deep"})",
                  kTooDeep},
        DepthCase{"HundredThousandObjectsAfterTheNonce",
                  R"({"nonce":"deep","action":"Ping","hash":)" + Nested('{', 100000) + "}",
                  kTooDeep},
        DepthCase{"DeepInAnArrayOfMany",
                  R"({"nonce":"deep","text":[1,2,)" + Nested('[', 70, "3") + ",4]}", kTooDeep}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestReadingTest, DeepNestingAsTheWholeBodyIsAnEmptyRequest) {
    Json answer = Answer(Nested('[', 100000));
    EXPECT_EQ(answer["result"], "PVHost Error: echo: ");
    EXPECT_EQ(answer["nonce"], "");
}

// Reading must stay linear in the size of the request: 300,000 members took the host minutes.
TEST_F(RequestReadingTest, ManyMembersAreRefusedUnderTheNonce) {
    for (std::size_t members : {65u, 80000u, 300000u}) {
        Json answer = Answer(ManyMembers(members, "many"));
        EXPECT_EQ(answer["result"], kTooManyMembers) << members;
        EXPECT_EQ(answer["nonce"], "many") << members;
    }
    Json served = Answer(ManyMembers(63, "few"));
    EXPECT_EQ(served["result"], "PVHost Error: echo: ");
    EXPECT_EQ(served["nonce"], "few") << "64 members with the nonce are served";
}

TEST_F(RequestReadingTest, ManyMembersInsideAMemberAreRefusedToo) {
    std::string inner = "{";
    for (int i = 0; i < 100000; ++i) inner += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    inner += "}";
    Json answer = Answer(R"({"action":"Ping","nonce":"inner","text":)" + inner + "}");
    EXPECT_EQ(answer["result"], kTooManyMembers);
    EXPECT_EQ(answer["nonce"], "inner");
    std::string array = "[";
    for (int i = 0; i < 100000; ++i) array += i ? ",{}" : "{}";
    array += "]";
    Json long_array = Answer(R"({"action":"Ping","nonce":"array","text":)" + array + "}");
    EXPECT_EQ(long_array["result"], "PVHost Error: echo: " + array) << "a long array is served";
}

struct RepairCase {
    const char* name;
    std::string text;      // the JSON text of the "text" member, between its quotes
    std::string expected;  // what the echo gives back
};

class RequestRepairTest : public RequestReadingTest,
                          public ::testing::WithParamInterface<RepairCase> {};

// JavaScript writes half an emoji as a lone surrogate escape, and a page may send bytes that
// are not UTF-8: the request must still be read, nonce and all.
TEST_P(RequestRepairTest, TextThatIsNotUtf8BecomesReplacementCharacters) {
    Json answer = Answer(R"({"action":"Ping","text":")" + GetParam().text + R"(","nonce":"u8"})");
    EXPECT_EQ(answer["nonce"], "u8");
    EXPECT_EQ(answer["result"], "PVHost Error: echo: " + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RequestRepairTest,
    ::testing::Values(
        RepairCase{"LoneHighSurrogate", R"(half \ud83d emoji)", "half " + kFffd + " emoji"},
        RepairCase{"LoneHighSurrogateAtTheEnd", R"(end \uD83D)", "end " + kFffd},
        RepairCase{"LoneLowSurrogate", R"(\ude00x)", kFffd + "x"},
        RepairCase{"TwoHighSurrogates", R"(\ud83d\ud83d\ude00)", kFffd + "\xF0\x9F\x98\x80"},
        RepairCase{"SurrogatePairIsKept", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        RepairCase{"EscapedBackslashBeforeU", R"(\\ud83d)", R"(\ud83d)"},
        RepairCase{"Latin1Byte", "caf\xE9", "caf" + kFffd},
        RepairCase{"StrayContinuationBytes", "a\x80\xBFz", "a" + kFffd + kFffd + "z"},
        RepairCase{"OverlongSlash", "\xC0\xAF", kFffd + kFffd},
        RepairCase{"EncodedSurrogate", "\xED\xA0\xBD", kFffd + kFffd + kFffd},
        RepairCase{"CutSequence", "\xE2\x82", kFffd + kFffd},
        RepairCase{"ValidUtf8IsKept", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC",
                   "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestReadingTest, InvalidBytesOutsideTheTextKeepTheRest) {
    Json answer = Answer("{\"action\":\"Ping\",\"na\xFFme\":\"x\",\"text\":\"t\",\"nonce\":\"n\"}");
    EXPECT_EQ(answer["nonce"], "n");
    EXPECT_EQ(answer["result"], "PVHost Error: echo: t");
}

TEST_F(RequestReadingTest, RepairLeavesValidTextUntouched) {
    std::string body = R"({"text":"\"\ud83d\ude00\\","nonce":"x"})";
    std::string copy = body;
    RequestParser::RepairText(copy);
    EXPECT_EQ(copy, body);
}

// The answer carries the nonce: a long one could push it past the browser's 1 MiB limit.
TEST_F(RequestReadingTest, LongNonceIsRefusedWithoutIt) {
    Json kept = Answer(R"({"action":"Ping","nonce":")" + std::string(1024, 'n') + "\"}");
    EXPECT_EQ(kept["nonce"], std::string(1024, 'n'));
    EXPECT_EQ(kept["result"], "PVHost Error: echo: ");
    for (std::size_t length : {1025u, 2u * 1024 * 1024}) {
        Json answer = Answer(R"({"action":"Ping","nonce":")" + std::string(length, 'n') + "\"}");
        EXPECT_EQ(answer["nonce"], "");
        EXPECT_EQ(answer["result"],
                  "PVHost Error: The request's nonce of " + std::to_string(length) +
                      " bytes exceeds the limit of 1024 bytes; it was not served.");
    }
}

// The largest text of a plain request is taken into the request from the body's own buffer;
// every member must still read as the general reader reads it, duplicates included.
TEST_F(RequestReadingTest, PlainRequestsReadAsTheGeneralReaderReadsThem) {
    const std::vector<std::string> bodies = {
        R"({"text":"long text of the request","nonce":"a","action":"Ping"})",
        R"({"nonce":"b","text":"x","text":"the later one wins"})",
        R"({"text":"the earlier one loses","nonce":"c","text":"y"})",
        R"( { "nonce" : "d" , "text" : "" } )",
    };
    for (const std::string& body : bodies) {
        Json expected = Json::parse(body);
        Json read = RequestParser::Parse(body).request;
        EXPECT_EQ(read, expected) << body;
    }
}

}  // namespace
