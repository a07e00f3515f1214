// penvault-check: what the host would find, in plain words or JSON. Never started by a browser.

#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "app/PVLog.h"
#include "check/CheckOptions.h"
#include "check/CheckReport.h"
#include "check/CheckText.h"
#include "check/LauncherSettings.h"
#include "check/ModuleChooser.h"
#include "check/ModuleDiscovery.h"
#include "check/TokenProbe.h"

#ifndef PV_VERSION
// A build that defines the version itself takes precedence; this fallback only lets the file
// compile without one.
#define PV_VERSION ""
#endif

namespace {

// Exit codes are read per action: 3 is "no usable certificate" from the probe action and "no
// module found" from the launcher settings action. 1 is left for failures and 2 for a bad command
// line.
constexpr int kProbeNoToken = 3;
constexpr int kProbeNoModule = 4;
constexpr int kNoModuleFound = 3;

// The discovery's modules; each one skipped is told on stderr.
std::vector<ModuleCandidate> Discover(const CheckOptions& options) {
    ModuleDiscovery::Found found =
        ModuleDiscovery(ModuleDiscovery::SystemFolders(options.knownList)).Find();
    // Skips go to stderr because stdout carries the callers' own result, the list of paths or the
    // settings text.
    for (const SkippedModule& skipped : found.skipped)
        std::cerr << "skipped " << skipped.path << " (" << skipped.source << "): " << skipped.reason
                  << '\n';
    return found.candidates;
}

int ListModules(const CheckOptions& options) {
    for (const ModuleCandidate& candidate : Discover(options)) std::cout << candidate.path << '\n';
    // An empty list is a valid answer too, so finding no module still ends with 0.
    return 0;
}

int WriteLauncherSettings(const CheckOptions& options) {
    // The defaults are read before any module is looked for, so an unreadable file ends the action
    // early.
    std::ifstream in(options.defaults, std::ios::binary);
    std::ostringstream defaults;
    defaults << in.rdbuf();
    // One test after the copy is enough: a file that did not open leaves the stream failed from
    // the start. An empty file passes, since that marks only the output stream.
    if (!in) {
        std::cerr << "penvault-check: cannot read the default settings " << options.defaults
                  << '\n';
        return 1;
    }
    ModuleChooser::Choice choice = ModuleChooser::Choose(Discover(options));
    for (const ModuleChooser::Looked& looked : choice.looked)
        if (!looked.outcome.probe)
            std::cerr << "gave up on " << looked.candidate.path << " (" << looked.candidate.source
                      << "): " << looked.outcome.failure << '\n';
    // With no module chosen, the settings still name a path, the fallback one in the working
    // folder, and the exit code 3 tells the caller that it is not a module that was found.
    const std::string module = choice.module
                                   ? choice.module->path
                                   : (options.workDir / LauncherSettings::kFallbackModule).string();
    try {
        // The text is built in full before the first byte is written, so when it throws, stdout
        // stays empty and the caller cannot take half a file for settings.
        std::cout << LauncherSettings::Text(defaults.str(), module);
    } catch (const std::runtime_error& e) {
        std::cerr << "penvault-check: " << e.what() << '\n';
        return 1;
    }
    return choice.module ? 0 : kNoModuleFound;
}

// Needs options.module to be set. A module that loads but fails to initialise has no slots in its
// probe, so it ends with 3, not 4.
int Probe(const CheckOptions& options) {
    Json probe = TokenProbe().Probe(*options.module);
    if (!probe["loads"].get<bool>()) return kProbeNoModule;
    return TokenProbe::HasSigningCertificate(probe) ? 0 : kProbeNoToken;
}

int Report(const CheckOptions& options) {
    // The host resolves its settings, log and a relative module path in its working folder;
    // one that does not exist yet, the report says so.
    std::error_code notMadeYet;
    std::filesystem::current_path(options.workDir, notMadeYet);
    CheckReport::Options report{options.workDir, options.module, options.knownList};
    Json result = CheckReport::Build(report);
    // Token texts and key identifiers are raw bytes and may be invalid UTF-8, on which a plain
    // dump would throw; the replace handler writes a substitute character instead.
    if (options.json)
        std::cout << result.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    else
        std::cout << CheckText::Render(result);
    return CheckReport::Healthy(result) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The log is the host's record of what it did: looking writes nothing to it.
    AppLogLevel = INT_MAX;
    CheckOptions options;
    try {
        options = CheckOptions::Parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << "penvault-check: " << e.what() << "\n\n" << CheckOptions::Usage();
        return 2;
    }
    switch (options.action) {
        case CheckOptions::Action::Help:
            std::cout << CheckOptions::Usage();
            return 0;
        case CheckOptions::Action::Version:
            std::cout << "penvault-check " << PV_VERSION << '\n';
            return 0;
        case CheckOptions::Action::ListModules:
            return ListModules(options);
        case CheckOptions::Action::Probe:
            return Probe(options);
        case CheckOptions::Action::LauncherSettings:
            return WriteLauncherSettings(options);
        case CheckOptions::Action::Report:
            break;
    }
    return Report(options);
}
