#pragma once

#include <string>

// The settings the launcher writes for the host: the shipped defaults with the module it chose,
// put through a JSON writer, so that whatever a path holds (quotes, backslashes, tabs, line
// breaks, letters of any script) the host reads back the same path.
class LauncherSettings {
  public:
    static constexpr const char* kMember = "TokenDriverFullPath";
    // In the working folder, named in full, when no module is found: so that the host's message
    // about it points to a real place, where the user may copy the maker's module.
    static constexpr const char* kFallbackModule = "PVTokenDriver.so";

    // Throws std::runtime_error when the defaults are not a JSON object, or the path is not
    // UTF-8 text, which a JSON file cannot hold.
    static std::string Text(const std::string& defaults, const std::string& module);
};
