/*
 * Checks how the host's settings file steers its global settings and its text log. A test writes
 * PVHostSettings.json through `dir`, calls LoadPVHostSettings(), and then reads the globals or the
 * log text that dir.Log() returns. AppLogLevel, TokenDriverFullPath, AllSlots and
 * WaitForTokenSeconds are globals of the test process, so a value stays there until something
 * overwrites it. Settings must be loaded before a line is logged if the loaded threshold is to
 * decide about that line.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/PVHostSettings.h"
#include "app/PVLog.h"
#include "support/TempWorkDir.h"

namespace {

// The 24 characters of ctime(): "Fri Dec 18 16:10:38 2026".
const std::string kStamp =
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})";

// GoogleTest makes a new fixture object for each test, and with it a new `dir`.
class SettingsLogTest : public ::testing::Test {
  protected:
    // Loads first and logs second, so a threshold from the file already applies to the start line:
    // with AppLogLevel 3 the INFO line is dropped.
    void Start() {
        LoadPVHostSettings();
        LogTextToFile("Host Application Started", INFO);
    }
    TempWorkDir dir;
};

TEST_F(SettingsLogTest, LineIsTimeStampBlankTextNewline) {
    LogTextToFile("Host Application Started", INFO);
    // regex_match must cover the whole log, so a second line or a missing final newline fails as
    // well. ctime() ends its own text with a newline, which must not show up between stamp and
    // text.
    EXPECT_TRUE(std::regex_match(dir.Log(), std::regex(kStamp + " Host Application Started\n")))
        << dir.Log();
}

TEST_F(SettingsLogTest, LinesAreAppendedAndMayHoldNewlines) {
    // A newline inside the text is written as it is and starts no new stamp: these two calls give
    // three lines but two stamps.
    LogTextToFile("one\ntwo", INFO);
    LogTextToFile("three", EXCEPTION);
    EXPECT_TRUE(
        std::regex_match(dir.Log(), std::regex(kStamp + " one\ntwo\n" + kStamp + " three\n")));
}

TEST_F(SettingsLogTest, MissingSettingsFileKeepsStartValues) {
    Start();
    std::string log = dir.Log();
    // The reason after the dash is left open. Since `.` does not match a newline, it must fit on
    // one line, directly followed by the start line.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^" + kStamp + " Cound not Load Settings from PVHostSettings.json - .+\n" +
                        kStamp + " Host Application Started\n$")))
        << log;
    EXPECT_EQ(TokenDriverFullPath, "./PVTokenDriver.so");
    EXPECT_EQ(AppLogLevel, INFO);
}

TEST_F(SettingsLogTest, MalformedSettingsFileIsReportedLikeAMissingOne) {
    // The JSON ends before the value, so parsing fails although the file itself can be read.
    dir.Write(kSettingsFileName, "{ \"AppLogLevel\": ");
    Start();
    EXPECT_NE(dir.Log().find("Cound not Load Settings from PVHostSettings.json - "),
              std::string::npos);
    EXPECT_EQ(AppLogLevel, INFO);
}

TEST_F(SettingsLogTest, ThresholdFromSettingsAppliesAfterTheLoadingLine) {
    dir.Write(kSettingsFileName, R"({"AppLogLevel": 3})");
    Start();
    LogTextToFile("an exception", EXCEPTION);
    std::string log = dir.Log();
    // The loading line is there, yet the INFO start line logged after it is gone: level 3 takes
    // effect between the two.
    EXPECT_TRUE(
        std::regex_match(log, std::regex(kStamp + " Loading Settings from PVHostSettings.json\n" +
                                         kStamp + " an exception\n")))
        << log;
}

// `level` goes into the settings file; the flags tell which of the three lines must then be in the
// log.
struct LevelCase {
    int level;
    bool debug, info, exception;
};

// Adds WithParamInterface instead of TestWithParam, because SettingsLogTest already brings
// ::testing::Test and a second copy of that base would make its members ambiguous.
class LogLevelTest : public SettingsLogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, LinesAtOrAboveTheThresholdAreWritten) {
    dir.Write(kSettingsFileName, "{\"AppLogLevel\": " + std::to_string(GetParam().level) + "}");
    LoadPVHostSettings();
    LogTextToFile("debug-line", DEBUG);
    LogTextToFile("info-line", INFO);
    LogTextToFile("exception-line", EXCEPTION);
    std::string log = dir.Log();
    EXPECT_EQ(log.find("debug-line") != std::string::npos, GetParam().debug);
    EXPECT_EQ(log.find("info-line") != std::string::npos, GetParam().info);
    EXPECT_EQ(log.find("exception-line") != std::string::npos, GetParam().exception);
}

// DEBUG is 1, INFO is 2 and EXCEPTION is 3, so level 2 drops the first line and keeps the other
// two. Level 4 is above all three; 0 and -5 are not rejected and let all three through.
INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelTest,
    ::testing::Values(LevelCase{1, true, true, true}, LevelCase{2, false, true, true},
                      LevelCase{3, false, false, true}, LevelCase{4, false, false, false},
                      LevelCase{0, true, true, true}, LevelCase{-5, true, true, true}));

TEST_F(SettingsLogTest, ModulePathComesFromSettingsUnlessEmpty) {
    dir.Write(kSettingsFileName, R"({"TokenDriverFullPath": "", "Other": 1})");
    LoadPVHostSettings();
    EXPECT_EQ(TokenDriverFullPath, "./PVTokenDriver.so");
    // A second load in the same process replaces the path of the first, so the result does not
    // depend on the load being the first one.
    dir.Write(kSettingsFileName, R"({"TokenDriverFullPath": "/usr/lib/token.so"})");
    LoadPVHostSettings();
    EXPECT_EQ(TokenDriverFullPath, "/usr/lib/token.so");
}

// `level` and `path` are the globals expected after the load; `logged` is a part of the message
// about the member that was refused.
struct WrongTypeCase {
    const char* settings;
    int level;
    const char* path;
    const char* logged;
};

class SettingsWrongTypeTest : public SettingsLogTest,
                              public ::testing::WithParamInterface<WrongTypeCase> {};

// A member of the wrong type must not take the other with it: a misleading driver box would
// follow.
TEST_P(SettingsWrongTypeTest, IsLoggedAndIgnoredWhileTheOtherApplies) {
    dir.Write(kSettingsFileName, GetParam().settings);
    LoadPVHostSettings();
    EXPECT_EQ(AppLogLevel, GetParam().level);
    EXPECT_EQ(TokenDriverFullPath, GetParam().path);
    EXPECT_NE(dir.Log().find(GetParam().logged), std::string::npos) << dir.Log();
}

// Each row spoils one member and keeps the other valid. 1.5 and 99999999999 are both reported as
// "number": the second is whole, but larger than 2147483647, the limit of a 32-bit int. A refused
// level leaves INFO, a refused path leaves ./PVTokenDriver.so.
INSTANTIATE_TEST_SUITE_P(
    Members, SettingsWrongTypeTest,
    ::testing::Values(
        WrongTypeCase{R"({"AppLogLevel": "1", "TokenDriverFullPath": "/x.so"})", INFO, "/x.so",
                      "Ignoring \"AppLogLevel\" in PVHostSettings.json: an integer is expected, "
                      "not string."},
        WrongTypeCase{R"({"AppLogLevel": null, "TokenDriverFullPath": "/x.so"})", INFO, "/x.so",
                      "an integer is expected, not null."},
        WrongTypeCase{R"({"TokenDriverFullPath": "/x.so", "AppLogLevel": 1.5})", INFO, "/x.so",
                      "an integer is expected, not number."},
        WrongTypeCase{R"({"AppLogLevel": 99999999999, "TokenDriverFullPath": "/x.so"})", INFO,
                      "/x.so", "an integer is expected, not number."},
        WrongTypeCase{R"({"AppLogLevel": 3, "TokenDriverFullPath": 7})", EXCEPTION,
                      "./PVTokenDriver.so",
                      "Ignoring \"TokenDriverFullPath\" in PVHostSettings.json: a text is "
                      "expected, not number."},
        WrongTypeCase{R"({"AppLogLevel": 1, "TokenDriverFullPath": ["/x.so"]})", DEBUG,
                      "./PVTokenDriver.so", "a text is expected, not array."}));

TEST_F(SettingsLogTest, SettingsPathThatCannotBeReadIsReportedWithTheReason) {
    // A directory under the settings name exists and can be opened on Linux, but reading it fails,
    // so the read error is tested and not the missing file.
    std::filesystem::create_directory(kSettingsFileName);
    Start();
    EXPECT_TRUE(std::regex_search(
        dir.Log(), std::regex("^" + kStamp +
                              " Cound not Load Settings from PVHostSettings.json - Failed to read "
                              "the file: Is a directory\n" +
                              kStamp + " Host Application Started\n$")))
        << dir.Log();
    EXPECT_EQ(TokenDriverFullPath, "./PVTokenDriver.so");
}

TEST_F(SettingsLogTest, AllSlotsOnlyForJsonTrue) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"AllSlots": true})", true},    {R"({"AllSlots": false})", false},
        {R"({"AllSlots": "true"})", false}, {R"({"AllSlots": 1})", false},
        {R"({"AppLogLevel": 2})", false},
    };
    for (const auto& [settings, expected] : cases) {
        // Starts from the opposite value, so a load that leaves AllSlots alone fails. The last row
        // shows that a file without the member turns it back to false.
        AllSlots = !expected;
        dir.Write(kSettingsFileName, settings);
        LoadPVHostSettings();
        EXPECT_EQ(AllSlots, expected) << settings;
    }
}

// The wait for a token: a whole number of seconds from 0; anything else is said and ignored.
TEST_F(SettingsLogTest, WaitForTokenSecondsTakesWholeSecondsFromZero) {
    struct Case {
        const char* settings;
        int expected;
        const char* logged;
    };
    const Case cases[] = {
        {R"({"WaitForTokenSeconds": 30})", 30, nullptr},
        {R"({"WaitForTokenSeconds": 0})", 0, nullptr},
        {R"({"AppLogLevel": 2})", kDefaultWaitForTokenSeconds, nullptr},
        {R"({"WaitForTokenSeconds": 2.5})", kDefaultWaitForTokenSeconds, "not number."},
        {R"({"WaitForTokenSeconds": -5})", kDefaultWaitForTokenSeconds,
         "Ignoring \"WaitForTokenSeconds\" in PVHostSettings.json: a whole number of seconds from "
         "0 is expected, not number."},
        {R"({"WaitForTokenSeconds": "60"})", kDefaultWaitForTokenSeconds, "not string."},
    };
    for (const Case& c : cases) {
        // Without this, the 30 of the first row could carry over into the rows that expect the
        // default.
        WaitForTokenSeconds = kDefaultWaitForTokenSeconds;
        dir.Write(kSettingsFileName, c.settings);
        LoadPVHostSettings();
        EXPECT_EQ(WaitForTokenSeconds, c.expected) << c.settings;
        // A null `logged` marks the rows in which no complaint is looked for.
        if (c.logged) {
            EXPECT_NE(dir.Log().find(c.logged), std::string::npos) << dir.Log();
        }
    }
}

}  // namespace
