#include "check/CheckReport.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/PVHostSettings.h"
#include "app/PVHostSettingsFile.h"
#include "app/PVLog.h"
#include "check/ManifestScan.h"
#include "check/ModuleDiscovery.h"
#include "check/TokenProbe.h"

#ifndef PV_VERSION
#define PV_VERSION ""
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultDriver = "./PVTokenDriver.so";

std::string FileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* LevelWords(int level) {
    if (level <= DEBUG) return "everything (DEBUG)";
    if (level == INFO) return "the main events (INFO)";
    if (level == EXCEPTION) return "errors only (EXCEPTION)";
    return "nothing";
}

// Empty tokens that were never initialised are not counted: they hold nothing to sign with.
int SlotsWithTokens(const Json& module) {
    int count = 0;
    for (const Json& slot : module.value("slots", Json::array()))
        if (slot.value("tokenPresent", false) && slot["token"].value("initialized", true)) ++count;
    return count;
}

void TokenAdvice(const Json& token, Json& advice) {
    const Json flags = token.value("flags", Json::array());
    auto has = [&](const char* word) {
        return std::find(flags.begin(), flags.end(), word) != flags.end();
    };
    std::string label = token.value("label", "");
    if (has("locked"))
        advice.push_back("The PIN of \"" + label +
                         "\" is locked: unlock it with the token maker's tool.");
    else if (has("final try"))
        advice.push_back("One wrong PIN more locks \"" + label + "\".");
    else if (has("PIN count low"))
        advice.push_back("A wrong PIN was given to \"" + label +
                         "\" lately: tries are running out.");
}

}  // namespace

Json CheckReport::Build(const Options& options) {
    Json report = {{"version", PV_VERSION}, {"workingFolder", options.workDir.string()}};
    report["settings"] = Settings(options);
    report["module"] = Module(options, report["settings"]);
    Json others = Json::array();
    for (const ModuleCandidate& candidate :
         ModuleDiscovery(ModuleDiscovery::SystemFolders(options.knownList)).Candidates())
        others.push_back({{"path", candidate.path}, {"source", candidate.source}});
    report["modulesFound"] = others;
    report["manifests"] = ManifestScan::Scan();
    report["log"] = Log(options, report["settings"]);
    report["advice"] = Advice(report);
    return report;
}

Json CheckReport::Settings(const Options& options) {
    const fs::path file = options.workDir / kSettingsFileName;
    Json settings = {{"file", file.string()}};
    PVHostSettingsFile read = PVHostSettingsFile::Read(file.string());
    settings["read"] = read.loaded;
    if (!read.loaded) settings["error"] = read.error;
    if (!read.exceptionText.empty()) settings["error"] = read.exceptionText;
    settings["AppLogLevel"] = read.appLogLevel.value_or(INFO);
    settings["TokenDriverFullPath"] =
        read.tokenDriverFullPath.empty() ? kDefaultDriver : read.tokenDriverFullPath;
    settings["AllSlots"] = read.allSlots;
    const std::string written = FileText(options.workDir / kLauncherCopyName);
    settings["chosenByLauncher"] = read.loaded && !written.empty() && written == FileText(file);
    return settings;
}

Json CheckReport::Module(const Options& options, const Json& settings) {
    const std::string path =
        options.module.value_or(settings["TokenDriverFullPath"].get<std::string>());
    Json module = TokenProbe().Probe(path);
    module["from"] = options.module ? "the command line" : "the settings";
    return module;
}

Json CheckReport::Log(const Options& options, const Json& settings) {
    const fs::path file = options.workDir / kLogFileName;
    const int level = settings["AppLogLevel"].get<int>();
    Json log = {{"file", file.string()}, {"level", level}, {"holds", LevelWords(level)}};
    std::error_code error;
    log["exists"] = fs::exists(file, error);
    if (log["exists"].get<bool>()) log["bytes"] = fs::file_size(file, error);
    return log;
}

Json CheckReport::Advice(const Json& report) {
    Json advice = Json::array();
    const Json& module = report["module"];
    if (!module["loads"].get<bool>() || module.contains("error")) {
        advice.push_back("The host cannot use this module. Set \"TokenDriverFullPath\" in " +
                         report["settings"]["file"].get<std::string>() +
                         " to the module of your token's maker (modules found on this computer "
                         "are listed above).");
        return advice;
    }
    const int tokens = SlotsWithTokens(module);
    if (tokens == 0)
        advice.push_back(
            "No slot with token attached: plug the token in (and start "
            "pcscd for a card reader).");
    if (tokens > 1 && !report["settings"]["AllSlots"].get<bool>())
        advice.push_back(
            "Several slots hold tokens, and the host uses only the first: add "
            "\"AllSlots\": true to the settings to be offered the certificates of "
            "all of them.");
    for (const Json& slot : module.value("slots", Json::array()))
        if (slot.contains("token")) TokenAdvice(slot["token"], advice);
    if (tokens > 0 && !TokenProbe::HasSigningCertificate(module))
        advice.push_back(
            "No token holds a certificate that the host offers, can sign with and that is "
            "still valid.");
    if (report["manifests"].empty())
        advice.push_back(
            "No browser can start the host: no native messaging manifest is "
            "installed (see INSTALL.md).");
    return advice;
}

bool CheckReport::Healthy(const Json& report) {
    return TokenProbe::HasSigningCertificate(report["module"]);
}
