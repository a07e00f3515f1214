#pragma once

#include <string>

// The settings the launcher writes for the host: the shipped defaults with the module it chose,
// put through a JSON writer, so that whatever a path holds (quotes, backslashes, tabs, line
// breaks, letters of any script) the host reads back the same path.
class LauncherSettings {
  public:
    static constexpr const char* kMember = "TokenDriverFullPath";

    // Throws std::runtime_error when the defaults are not a JSON object, or the path is not
    // UTF-8 text, which a JSON file cannot hold.
    static std::string Text(const std::string& defaults, const std::string& module);
};
