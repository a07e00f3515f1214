#include <gtest/gtest.h>

#include <regex>

#include "app/PVHostSettings.h"
#include "app/PVLog.h"
#include "support/TempWorkDir.h"

namespace {

// The 24 characters of ctime(): "Fri Dec 18 16:10:38 2026".
const std::string kStamp =
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})";

class SettingsLogTest : public ::testing::Test {
  protected:
    void Start() {
        LoadPVHostSettings();
        LogTextToFile("Host Application Started", INFO);
    }
    TempWorkDir dir;
};

TEST_F(SettingsLogTest, LineIsTimeStampBlankTextNewline) {
    LogTextToFile("Host Application Started", INFO);
    EXPECT_TRUE(std::regex_match(dir.Log(), std::regex(kStamp + " Host Application Started\n")))
        << dir.Log();
}

TEST_F(SettingsLogTest, LinesAreAppendedAndMayHoldNewlines) {
    LogTextToFile("one\ntwo", INFO);
    LogTextToFile("three", EXCEPTION);
    EXPECT_TRUE(
        std::regex_match(dir.Log(), std::regex(kStamp + " one\ntwo\n" + kStamp + " three\n")));
}

TEST_F(SettingsLogTest, MissingSettingsFileKeepsStartValues) {
    Start();
    std::string log = dir.Log();
    EXPECT_TRUE(std::regex_search(
        log, std::regex("^" + kStamp + " Cound not Load Settings from PVHostSettings.json - .+\n" +
                        kStamp + " Host Application Started\n$")))
        << log;
    EXPECT_EQ(TokenDriverFullPath, "./PVTokenDriver.so");
    EXPECT_EQ(AppLogLevel, INFO);
}

TEST_F(SettingsLogTest, MalformedSettingsFileIsReportedLikeAMissingOne) {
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
    EXPECT_TRUE(
        std::regex_match(log, std::regex(kStamp + " Loading Settings from PVHostSettings.json\n" +
                                         kStamp + " an exception\n")))
        << log;
}

struct LevelCase {
    int level;
    bool debug, info, exception;
};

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

INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelTest,
    ::testing::Values(LevelCase{1, true, true, true}, LevelCase{2, false, true, true},
                      LevelCase{3, false, false, true}, LevelCase{4, false, false, false},
                      LevelCase{0, true, true, true}, LevelCase{-5, true, true, true}));

TEST_F(SettingsLogTest, ModulePathComesFromSettingsUnlessEmpty) {
    dir.Write(kSettingsFileName, R"({"TokenDriverFullPath": "", "Other": 1})");
    LoadPVHostSettings();
    EXPECT_EQ(TokenDriverFullPath, "./PVTokenDriver.so");
    dir.Write(kSettingsFileName, R"({"TokenDriverFullPath": "/usr/lib/token.so"})");
    LoadPVHostSettings();
    EXPECT_EQ(TokenDriverFullPath, "/usr/lib/token.so");
}

TEST_F(SettingsLogTest, WrongTypeIsLoggedAndLeavesTheRest) {
    dir.Write(kSettingsFileName, R"({"AppLogLevel": "verbose", "TokenDriverFullPath": "/x.so"})");
    LoadPVHostSettings();
    EXPECT_EQ(AppLogLevel, INFO);
    EXPECT_NE(dir.Log().find("type must be number"), std::string::npos) << dir.Log();
}

TEST_F(SettingsLogTest, AllSlotsOnlyForJsonTrue) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"AllSlots": true})", true},    {R"({"AllSlots": false})", false},
        {R"({"AllSlots": "true"})", false}, {R"({"AllSlots": 1})", false},
        {R"({"AppLogLevel": 2})", false},
    };
    for (const auto& [settings, expected] : cases) {
        AllSlots = !expected;
        dir.Write(kSettingsFileName, settings);
        LoadPVHostSettings();
        EXPECT_EQ(AllSlots, expected) << settings;
    }
}

}  // namespace
