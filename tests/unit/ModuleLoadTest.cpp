/*
 * Loads token modules of several kinds through a host runner and checks the success flag and text
 * of each result. Two tests also read the log that the load leaves in the work folder. Two others
 * open a session after the load, because its answer shows whether a module is really in use.
 */
#include <gtest/gtest.h>

#include "app/PVLog.h"
#include "support/HostRunner.h"
#include "support/TempWorkDir.h"

namespace {

class ModuleLoadTest : public ::testing::Test {
  protected:
    // Declared before the runner, so it is created first and destroyed last.
    TempWorkDir dir;
    HostRunner runner;
};

TEST_F(ModuleLoadTest, LoadsAModuleAndSaysFromWhere) {
    AppLogLevel = DEBUG;
    OpResult loaded = runner.LoadModule(PV_MOCK_MODULE);
    EXPECT_TRUE(loaded.success);
    EXPECT_EQ(loaded.text, std::string("Token Drivers Loaded from ") + PV_MOCK_MODULE);
    std::string log = dir.Log();
    // Each search starts at the previous match, so the three texts have to appear in this order.
    // The asserts end the test before npos could be used as a starting point.
    size_t start = log.find("Start TokenManager()");
    ASSERT_NE(start, std::string::npos);
    size_t all = log.find("TokenManager() all statements SUCCESSFUL", start);
    ASSERT_NE(all, std::string::npos);
    EXPECT_NE(log.find(loaded.text, all), std::string::npos);
}

TEST_F(ModuleLoadTest, MissingModuleExplainsWhereToPutIt) {
    OpResult loaded = runner.LoadModule("./PVTokenDriver.so");
    EXPECT_FALSE(loaded.success);
    EXPECT_EQ(
        loaded.text,
        "Could not load Smartcard or Token driver from path: ./PVTokenDriver.so, exiting Penvault "
        "Extension Host... \n\nPut the file in application folder with name 'PVTokenDriver.so' and "
        "try "
        "again.");
    EXPECT_NE(dir.Log().find(loaded.text), std::string::npos) << "logged at INFO";
}

TEST_F(ModuleLoadTest, LibraryWithoutTheEntryPointsIsRefusedInsteadOfCalled) {
    OpResult loaded = runner.LoadModule("libz.so.1");
    EXPECT_FALSE(loaded.success);
    EXPECT_NE(loaded.text.find("lacks PKCS#11 entry points"), std::string::npos) << loaded.text;
    // The refused library must not stay behind as the loaded one.
    OpResult open = runner.tokens.TokenOpenSession();
    EXPECT_FALSE(open.success);
    EXPECT_EQ(open.text, "No Token driver loaded.");
}

// Resolving by name comes first; a module that exports only the standard's tables (PKCS#11
// 3.0's C_GetInterface, or C_GetFunctionList) serves through them.
TEST_F(ModuleLoadTest, ModuleWithOnlyAFunctionTableIsTakenThroughIt) {
    for (const char* path : {PV_MOCK_LIST_MODULE, PV_MOCK_INTERFACE_MODULE}) {
        // A new runner for each path, so that the first module cannot answer for the second.
        HostRunner fresh;
        OpResult loaded = fresh.LoadModule(path);
        ASSERT_TRUE(loaded.success) << path << ": " << loaded.text;
        EXPECT_EQ(loaded.text, std::string("Token Drivers Loaded from ") + path);
        OpResult open = fresh.tokens.TokenOpenSession();
        // The text tells the two failures apart: with no module in use it would be "No Token
        // driver loaded."
        EXPECT_EQ(open.text, "No slot with token attached.")
            << path << ": the module's own C_GetSlotList answered";
        EXPECT_NE(fresh.tokens.Module().F_GetTokenInfo, nullptr)
            << path << ": the token's label, PIN counter and keypad come from the table too";
    }
}

}  // namespace
