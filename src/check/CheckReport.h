#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "check/ModuleChooser.h"
#include "platform/Json.h"

// Everything penvault-check finds out, as one JSON object that CheckText puts in words.
class CheckReport {
  public:
    struct Options {
        // The host's working folder, where its settings and log are.
        std::filesystem::path workDir;
        // A module to look at in place of the settings' one.
        std::optional<std::string> module;
        // The known module paths (pkcs11-modules.list).
        std::filesystem::path knownList;
    };

    // The launcher keeps beside the settings a copy of what it wrote, to tell its own settings
    // from the user's.
    static constexpr const char* kLauncherCopyName = ".PVHostSettings.json.launcher";
    static constexpr const char* kFromLauncher = "the launcher's choice";

    // Reads the settings and the log of the current directory, which must be the working folder
    // (the host resolves every name against it), or is not the working folder when it does not
    // exist.
    static Json Build(const Options& options);
    // Whether the host can sign: a slot it looks at holds a token whose PIN is not locked,
    // with a certificate that the host offers and that is valid.
    static bool Healthy(const Json& report);

  private:
    static Json Settings(const Options& options);
    static Json Modules(const ModuleChooser::Choice& choice, const ModuleDiscovery::Found& found);
    static Json LauncherChoice(const Options& options, const ModuleChooser::Choice& choice);
    static Json Module(const Options& options, const Json& report,
                       const ModuleChooser::Choice& choice);
    static Json Log(const Options& options, const Json& settings);
    static Json Advice(const Json& report);
    static void ModuleAdvice(const Json& report, Json& advice);
    static void TokenAdvice(const Json& report, Json& advice);
};
