/*
 * Checks how the launcher puts a module path into the text of the default settings. The first test
 * writes the resulting text to a file and reads it back through the host's own reader, so both
 * sides must agree on escaping. The second covers input for which no settings text can be made.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/PVHostSettingsFile.h"
#include "check/LauncherSettings.h"
#include "support/TempWorkDir.h"

namespace {

const std::string kDefaults =
    "{\n    \"AppLogLevel\": 2,\n    \"TokenDriverFullPath\": \"./PVTokenDriver.so\"\n}\n";

// Whatever a module's path holds, the host reads back the same path from what the launcher
// writes, and the other defaults stay as they were.
TEST(LauncherSettingsTest, AnyPathIsReadBackByTheHost) {
    // Tab, quote, backslash, newline and the control characters must be escaped in a JSON string,
    // and "&" is special in a sed replacement.
    const std::vector<std::string> paths = {
        "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
        "/opt/vendor\tname/lib.so",
        "/opt/\"quoted\"/lib.so",
        "/opt/back\\slash/lib.so",
        "/opt/two\nlines/lib.so",
        "/opt/\u0928\u093e\u092e/\u00e9t\u00e9.so",
        "/opt/control\x01\x1f/lib.so",
        "/opt/sed & | chars/lib.so",
    };
    TempWorkDir dir;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        dir.Write("PVHostSettings.json", LauncherSettings::Text(kDefaults, path));
        PVHostSettingsFile read = PVHostSettingsFile::Read("PVHostSettings.json");
        ASSERT_TRUE(read.loaded) << read.error;
        EXPECT_EQ(read.tokenDriverFullPath, path);
        EXPECT_EQ(read.appLogLevel, 2);
        EXPECT_TRUE(read.ignored.empty());
    }
    EXPECT_EQ(LauncherSettings::Text(kDefaults, "/usr/lib/m.so"),
              "{\n    \"AppLogLevel\": 2,\n    \"TokenDriverFullPath\": \"/usr/lib/m.so\"\n}\n")
        << "laid out as the shipped file";
}

TEST(LauncherSettingsTest, WhatAJsonFileCannotHoldIsRefused) {
    // 0xFF and 0xFE never occur in UTF-8, which JSON text has to be.
    EXPECT_THROW(LauncherSettings::Text(kDefaults, "/opt/\xff\xfe/lib.so"), std::runtime_error);
    // This parses as JSON, but an array has no named settings to replace.
    EXPECT_THROW(LauncherSettings::Text("[1, 2]", "/m.so"), std::runtime_error);
    EXPECT_THROW(LauncherSettings::Text("{not json", "/m.so"), std::runtime_error);
}

}  // namespace
