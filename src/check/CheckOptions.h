#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The command line of penvault-check.
class CheckOptions {
  public:
    enum class Action { Report, ListModules, Probe, LauncherSettings, Version, Help };

    // Throws std::invalid_argument with the reason for a command line it does not take.
    static CheckOptions Parse(int argc, char** argv);
    static const char* Usage();

    Action action = Action::Report;
    bool json = false;
    std::filesystem::path workDir;
    std::optional<std::string> module;
    std::filesystem::path knownList;
    // The default settings that --launcher-settings completes.
    std::filesystem::path defaults;

  private:
    static std::filesystem::path DefaultWorkDir();
    static std::filesystem::path DefaultKnownList();
};
