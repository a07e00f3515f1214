#pragma once

#include <optional>
#include <string>
#include <vector>

// What one settings file holds, read the way the host reads it but without applying or logging
// anything, so that the diagnostics command sees exactly what the host would.
class PVHostSettingsFile {
  public:
    static PVHostSettingsFile Read(const std::string& fileName);

    // False when the file is missing, unreadable or not a JSON object; `error` says why.
    bool loaded = false;
    std::string error;
    // Each member is read on its own: one of the wrong type is left out, and said so here,
    // while the others still apply.
    std::vector<std::string> ignored;
    std::optional<int> appLogLevel;
    // Empty when absent or empty.
    std::string tokenDriverFullPath;
    bool allSlots = false;
    // A whole number of seconds, 0 or more; none when absent or not such a number.
    std::optional<int> waitForTokenSeconds;
    // The text of the exception that stopped the reading, when one did.
    std::string exceptionText;
};
