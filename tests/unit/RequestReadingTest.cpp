#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host/RequestParser.h"
#include "platform/Json.h"
#include "support/FrameIo.h"
#include "support/HostRunner.h"
#include "support/TempWorkDir.h"

using FrameIo::Frame;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string Nested(char open, std::size_t levels, const std::string& inner = "") {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open == '[' ? "[" : "{\"a\":";
    text += inner.empty() ? (open == '[' ? "" : "1") : inner;
    for (std::size_t i = 0; i < levels; ++i) text += open == '[' ? ']' : '}';
    return text;
}

// The action, members m1, m2, ... holding their number, the text and the nonce.
std::string ManyMembers(std::size_t count, const std::string& nonce) {
    std::string body = "{\"action\":\"Ping\"";
    for (std::size_t i = 1; i < count - 2; ++i)
        body += ",\"m" + std::to_string(i) + "\":\"" + std::to_string(i) + "\"";
    return body + ",\"text\":\"after " + std::to_string(count) + "\",\"nonce\":\"" + nonce + "\"}";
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

// The bodies are made when the test runs: megabytes made while the tests are registered would
// cost every test process their making.
struct ShapeCase {
    const char* name;
    std::string (*body)();
    std::string (*echo)();  // what the answer echoes of the request's text
};

class RequestShapeTest : public RequestReadingTest,
                         public ::testing::WithParamInterface<ShapeCase> {};

// Values that no action reads are passed over however deep they nest; a text that is not a
// string is echoed as the request writes it.
TEST_P(RequestShapeTest, IsServedUnderItsNonce) {
    Json answer = Answer(GetParam().body());
    EXPECT_EQ(answer["nonce"], "deep");
    EXPECT_EQ(answer["result"], "PVHost Error: echo: " + GetParam().echo());
}

std::string JustT() { return "t"; }
std::string Nothing() { return ""; }

INSTANTIATE_TEST_SUITE_P(
    Bodies, RequestShapeTest,
    ::testing::Values(
        ShapeCase{"HundredArraysInAnUnreadMember",
                  [] {
                      return R"({"action":"Ping","form":)" + Nested('[', 100) +
                             R"(,"nonce":"deep","text":"t"})";
                  },
                  JustT},
        ShapeCase{"HundredObjectsInAnUnreadMember",
                  [] {
                      return R"({"action":"Ping","form":)" + Nested('{', 100) +
                             R"(,"text":"t","nonce":"deep"})";
                  },
                  JustT},
        ShapeCase{
            "HundredArraysInTheText",
            [] { return R"({"action":"Ping","text":)" + Nested('[', 100) + R"(,"nonce":"deep"})"; },
            [] { return Nested('[', 100); }},
        ShapeCase{"HundredThousandArraysInTheText",
                  [] {
                      return R"({"action":"Ping","text":)" + Nested('[', 100000) +
                             R"(,"nonce":"deep"})";
                  },
                  [] { return Nested('[', 100000); }},
        ShapeCase{"MillionObjectsAfterTheNonce",
                  [] {
                      return R"({"nonce":"deep","action":"Ping","form":)" + Nested('{', 1000000) +
                             "}";
                  },
                  Nothing},
        ShapeCase{"DeepInAnArrayOfMany",
                  [] {
                      return R"({"nonce":"deep","text":[1, 2,)" +
                             Nested('[', 70, R"({"b":[true,null]})") + ",-4.5e+3]}";
                  },
                  [] { return "[1, 2," + Nested('[', 70, R"({"b":[true,null]})") + ",-4.5e+3]"; }},
        ShapeCase{"EveryKindOfValueInUnreadMembers",
                  [] {
                      return std::string(
                          R"({"a":[],"b":{},"c":"","d":[""," ",{"e":[0,-0.5,1E9]}],"f":false,)"
                          R"("g":null,"h":"\u00e9\"\\","text":"t","nonce":"deep"})");
                  },
                  JustT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestReadingTest, DeepNestingAsTheWholeBodyIsAnEmptyRequest) {
    Json answer = Answer(Nested('[', 100000));
    EXPECT_EQ(answer["result"], "PVHost Error: echo: ");
    EXPECT_EQ(answer["nonce"], "");
}

// A portal may pass its form data along. Reading stays linear in the size of the request:
// 300,000 members once took the host minutes.
TEST_F(RequestReadingTest, ManyMembersAreServedUnderTheNonce) {
    for (std::size_t members : {65u, 200u, 5000u, 80000u, 300000u}) {
        Json answer = Answer(ManyMembers(members, "many"));
        EXPECT_EQ(answer["result"], "PVHost Error: echo: after " + std::to_string(members))
            << members;
        EXPECT_EQ(answer["nonce"], "many") << members;
    }
}

TEST_F(RequestReadingTest, ManyMembersInsideAMemberAreServedToo) {
    std::string inner = "{";
    for (int i = 0; i < 100000; ++i) inner += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    inner += "}";
    Json answer = Answer(R"({"action":"Ping","nonce":"inner","form":)" + inner + "}");
    EXPECT_EQ(answer["result"], "PVHost Error: echo: ");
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

// What the reader keeps of `body` is what the library reads from it, member by member: strings
// and nulls as they are, other values as their JSON text, a non-string origin not at all; and a
// body the library refuses is an empty request.
void ExpectReadAsTheLibraryReadsIt(const std::string& body) {
    std::string repaired = body;
    RequestParser::RepairText(repaired);
    const Json library = Json::parse(repaired, nullptr, false);
    const Json read = RequestParser::Parse(body);
    if (!library.is_object()) {
        EXPECT_EQ(read, Json::object()) << body;
        return;
    }
    std::size_t expected = 0;
    for (std::string_view member : RequestParser::kReadMembers) {
        const std::string name(member);
        auto value = library.find(name);
        if (value == library.end() || (name == "origin" && !value->is_string())) {
            EXPECT_FALSE(read.contains(name)) << name << " in " << body;
            continue;
        }
        ++expected;
        ASSERT_TRUE(read.contains(name)) << name << " in " << body;
        if (value->is_string() || value->is_null())
            EXPECT_EQ(read[name], *value) << name << " in " << body;
        else
            EXPECT_EQ(Json::parse(read[name].get<std::string>()), *value) << name << " in " << body;
    }
    EXPECT_EQ(read.size(), expected) << body;
}

TEST_F(RequestReadingTest, KeptMembersReadAsTheLibraryReadsThem) {
    const std::vector<std::string> bodies = {
        R"({"text":"long text of the request","nonce":"a","action":"Ping"})",
        R"({"nonce":"b","text":"x","text":"the later one wins"})",
        R"({"text":"the earlier one loses","nonce":"c","text":"y"})",
        R"( { "nonce" : "d" , "text" : "" } )",
        "\xEF\xBB\xBF{\"nonce\":\"after a byte order mark\"}",
        R"({"te\u0078t":"an escaped name","n\u006fnce":"\u00e9\ud83d\ude00\/\b\f\n\r\t\u0000"})",
        R"({"text":{"a" : [1, 2.50, -0e-0]},"nonce":12,"hash":true,"PAN":null,"origin":5})",
        R"({"origin":"https://portal.example","xmlDoc":"<a/>","xmlSignParms":"p"})",
        R"({"text":"t",})",
        R"({"text":"t"} {})",
        R"({"text":"t","form":[1,]})",
        R"({"text":"t","form":{"a":1,}})",
        R"({"text":"t","form":[01]})",
        R"({"text":"t","form":"a\qb"})",
        R"({"text":"t","form":"\ud83dx"})",
        "{\"text\":\"a control \x01 character\"}",
        R"({"text":"t","form":[tru]})",
        R"({"text":"t","form":{"a" 1}})",
        R"({"text":"t","form":[1.]})",
        R"({"text":"t","form":[-]})",
        R"({"text":"t","form":[[[]]})",
        R"([{"text":"an array"}])",
        R"("text")",
        "",
    };
    for (const std::string& body : bodies) ExpectReadAsTheLibraryReadsIt(body);
}

// The same for bodies changed byte by byte at random: every body the library refuses is refused,
// every one it reads is read alike.
TEST_F(RequestReadingTest, ChangedBodiesReadAsTheLibraryReadsThem) {
    const std::vector<std::string> seeds = {
        R"({"action":"Ping","text":"t \u00e9 \"q\"","nonce":"n","form":[{"a":[1,-0.5,1E9]},true]})",
        R"({"nonce":"n","form":{"b":{"c":[null,false,""]}},"hash":["h",{"d":"\\"}]})",
        R"({"text":[[],{},[[{}]]],"origin":"o","m":" \ud83d\ude00 "})",
    };
    // No digits are put in: a number grown past the range of a double is refused by the library
    // alone, and no member that is read is ever one.
    const std::string inserted = "{}[],:\"\\ u tfnlase.-\x01\xFF";
    std::mt19937 random(20261219);
    for (int round = 0; round < 20000; ++round) {
        std::string body = seeds[round % seeds.size()];
        for (int change = 0, changes = 1 + round % 3; change < changes; ++change) {
            const std::size_t at = random() % (body.size() + 1);
            if (random() % 2 && at < body.size())
                body.erase(at, 1);
            else
                body.insert(at, 1, inserted[random() % inserted.size()]);
        }
        ExpectReadAsTheLibraryReadsIt(body);
        if (HasFailure()) break;
    }
}

}  // namespace
