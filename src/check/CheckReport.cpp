/*
 * Gathers what the signer host would meet into one JSON object and draws advice and a verdict from
 * it. Build runs its steps in an order that matters: settings decide whether the launcher chooses,
 * the modules found decide what it chooses, and Module, Log and Advice read what those steps
 * stored. Advice and Healthy take nothing but the report, so a key or word changed in one step
 * must be changed where it is read. Problems with settings or modules are recorded as members such
 * as "error" or "failure" for the advice and the text to explain.
 */
#include "check/CheckReport.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/PVHostSettings.h"
#include "app/PVHostSettingsFile.h"
#include "app/PVLog.h"
#include "check/LauncherSettings.h"
#include "check/ManifestScan.h"
#include "check/SandboxScan.h"
#include "check/TokenProbe.h"

#ifndef PV_VERSION
// Lets the code build without a version from the build system; the report then carries an empty
// one.
#define PV_VERSION ""
#endif

namespace fs = std::filesystem;

namespace {

// Shown when the settings name no module. The "./" makes the loader take it from the current
// folder and not from its search path.
constexpr const char* kDefaultDriver = "./PVTokenDriver.so";

// A missing or unreadable file gives the same empty text as an empty one, so a caller that
// compares two files must rule out emptiness first.
std::string FileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* LevelWords(int level) {
    // Numbers below DEBUG count as DEBUG. Above it just the two exact values are known, and
    // another number means that nothing is logged.
    if (level <= DEBUG) return "everything (DEBUG)";
    if (level == INFO) return "the main events (INFO)";
    if (level == EXCEPTION) return "errors only (EXCEPTION)";
    return "nothing";
}

// A token without a "flags" list has no flag, so the caller need not test for the list.
bool HasFlag(const Json& token, const char* word) {
    const Json flags = token.value("flags", Json::array());
    return std::find(flags.begin(), flags.end(), word) != flags.end();
}

// A module record without "slots", as when it did not load, counts as 0.
int SlotsWithTokens(const Json& module) {
    int count = 0;
    for (const Json& slot : module.value("slots", Json::array()))
        if (TokenProbe::HoldsToken(slot)) ++count;
    return count;
}

// These words are data as well as text: FoundWith looks modules up by them and CheckText picks its
// sentence by them, so a change here must be made there too. With no default case, the compiler
// can warn when a new rank is not handled.
const char* RankWord(ModuleChooser::Rank rank) {
    switch (rank) {
        case ModuleChooser::Rank::Signs:
            return "signs";
        case ModuleChooser::Rank::SeesToken:
            return "sees a token";
        case ModuleChooser::Rank::Loads:
            return "loads";
        case ModuleChooser::Rank::None:
            break;
    }
    return "does not load";
}

// The labels of the tokens that a probe saw.
Json TokenLabels(const Json& probe) {
    Json labels = Json::array();
    for (const Json& slot : probe.value("slots", Json::array()))
        if (TokenProbe::HoldsToken(slot)) labels.push_back(slot["token"].value("label", ""));
    return labels;
}

// The first module found, other than the one in use, that was ranked `rank`.
const Json* FoundWith(const Json& report, const char* rank) {
    // The pointer leads into the report, so it holds as long as the report is not changed. Paths
    // are compared as text: a module in use under a bare name and the same file found under its
    // full path count as two.
    for (const Json& module : report["modulesFound"])
        if (module.value("rank", "") == rank &&
            module.value("path", "") != report["module"].value("path", ""))
            return &module;
    return nullptr;
}

// Names the first token alone: labels "A" and "B" give (token "A"), and an empty list gives
// nothing, so the result can be appended to a path as it is.
std::string Quoted(const Json& labels) {
    return labels.empty() ? std::string() : " (token \"" + labels[0].get<std::string>() + "\")";
}

}  // namespace

Json CheckReport::Build(const Options& options) {
    std::error_code error;
    Json report = {{"version", PV_VERSION},
                   {"workingFolder", options.workDir.string()},
                   {"workingFolderExists", fs::is_directory(options.workDir, error)}};
    report["settings"] = Settings(options);
    // Each module in a process of its own, before this one loads any.
    ModuleDiscovery::Found found =
        ModuleDiscovery(ModuleDiscovery::SystemFolders(options.knownList)).Find();
    // Looks at the modules beyond the point where the launcher would stop as well, so the advice
    // can name one that sees the token although the launcher would not get to it.
    ModuleChooser::Choice choice = ModuleChooser::ChooseAndLookAtAll(found.candidates);
    Json modules = Modules(choice, found);
    report["modulesFound"] = modules["found"];
    report["modulesSkipped"] = modules["skipped"];
    // The presence of "launcherChoice" is itself a signal: Module and CheckText take it to mean
    // that the launcher picks the module. It is left out when the user named a module or the
    // settings are the user's own.
    if (!options.module && report["settings"]["launcherChooses"].get<bool>())
        report["launcherChoice"] = LauncherChoice(options, choice);
    report["module"] = Module(options, report, choice);
    report["sandboxedBrowsers"] = SandboxScan::Scan();
    report["manifests"] = ManifestScan::Scan();
    report["log"] = Log(options, report["settings"]);
    // Must come last, as it reads the module, the browsers and the manifests stored above.
    report["advice"] = Advice(report);
    return report;
}

Json CheckReport::Settings(const Options& options) {
    const fs::path file = options.workDir / kSettingsFileName;
    Json settings = {{"file", file.string()}};
    PVHostSettingsFile read = PVHostSettingsFile::Read(file.string());
    settings["read"] = read.loaded;
    if (!read.loaded) settings["error"] = read.error;
    // Comes second, so it replaces a read error. It can also be set when the file was read, and
    // "read" true together with "error" is how CheckText recognises that case.
    if (!read.exceptionText.empty()) settings["error"] = read.exceptionText;
    // From here on the values are the effective ones: where the file is silent, the default is
    // stored, so a reader of the report never has to know it.
    settings["AppLogLevel"] = read.appLogLevel.value_or(INFO);
    settings["TokenDriverFullPath"] =
        read.tokenDriverFullPath.empty() ? kDefaultDriver : read.tokenDriverFullPath;
    settings["AllSlots"] = read.allSlots;
    settings["WaitForTokenSeconds"] =
        read.waitForTokenSeconds.value_or(kDefaultWaitForTokenSeconds);
    const std::string written = FileText(options.workDir / kLauncherCopyName);
    // Compared byte for byte, so one added space makes the settings the user's. Without the
    // emptiness test, two missing files would both read as "" and count as equal.
    settings["chosenByLauncher"] = read.loaded && !written.empty() && written == FileText(file);
    // The launcher writes the settings when there are none, and again while they are its own.
    std::error_code error;
    // exists follows links and is false for a link whose target is gone; the second test still
    // counts such a link as a settings file.
    settings["exists"] = fs::exists(file, error) || fs::is_symlink(file, error);
    // No file gives true, an unchanged launcher file gives true, and a file the user edited gives
    // false.
    settings["launcherChooses"] =
        !settings["exists"].get<bool>() || settings["chosenByLauncher"].get<bool>();
    return settings;
}

Json CheckReport::Modules(const ModuleChooser::Choice& choice,
                          const ModuleDiscovery::Found& found) {
    Json modules = {{"found", Json::array()}, {"skipped", Json::array()}};
    for (size_t i = 0; i < choice.looked.size(); ++i) {
        const ModuleChooser::Looked& looked = choice.looked[i];
        Json entry = {{"path", looked.candidate.path}, {"source", looked.candidate.source}};
        // The list is in the order of looking: with reached 2, entries 0 and 1 are true and the
        // later ones false.
        entry["reachedByLauncher"] = i < choice.reached;
        // The probe gave no answer at all, which differs from "does not load", where it answered
        // and said so. Such an entry has "failure" and no "tokens", so code that indexes "tokens"
        // must check the rank first.
        if (!looked.outcome.probe) {
            entry["rank"] = "failed";
            entry["failure"] = looked.outcome.failure;
        } else {
            const Json& probe = *looked.outcome.probe;
            entry["rank"] = RankWord(looked.rank);
            entry["tokens"] = TokenLabels(probe);
            // Copied just when present, because CheckText tests whether "error" is there to tell a
            // module that fails from one that merely sees no token.
            if (probe.contains("reason")) entry["reason"] = probe["reason"];
            if (probe.contains("error")) entry["error"] = probe["error"];
        }
        modules["found"].push_back(std::move(entry));
    }
    for (const SkippedModule& skipped : found.skipped)
        modules["skipped"].push_back(
            {{"path", skipped.path}, {"source", skipped.source}, {"reason", skipped.reason}});
    return modules;
}

Json CheckReport::LauncherChoice(const Options& options, const ModuleChooser::Choice& choice) {
    Json chosen = {{"why", choice.why}, {"outOfTime", choice.outOfTime}};
    // With no module chosen, the path is the fallback in the working folder, and there is no
    // "source".
    if (choice.module) {
        chosen["module"] = choice.module->path;
        chosen["source"] = choice.module->source;
    } else {
        chosen["module"] = (options.workDir / LauncherSettings::kFallbackModule).string();
    }
    return chosen;
}

Json CheckReport::Module(const Options& options, const Json& report,
                         const ModuleChooser::Choice& choice) {
    // A module from the command line wins over the settings. Both are probed directly with
    // TokenProbe; the launcher's choice below goes through IsolatedProbe.
    if (options.module || !report.contains("launcherChoice")) {
        const std::string path =
            options.module.value_or(report["settings"]["TokenDriverFullPath"].get<std::string>());
        Json module = TokenProbe().Probe(path);
        module["from"] = options.module ? "the command line" : "the settings";
        return module;
    }
    const std::string path = report["launcherChoice"]["module"].get<std::string>();
    IsolatedProbe::Outcome outcome;
    auto looked =
        std::find_if(choice.looked.begin(), choice.looked.end(),
                     [&](const ModuleChooser::Looked& l) { return l.candidate.path == path; });
    // Reuses the outcome of the earlier look when the path is among those looked at. Otherwise, as
    // when the fallback path was not a candidate, it is probed now; the argument is a deadline, so
    // the allowed time is added to the current time.
    if (looked != choice.looked.end())
        outcome = looked->outcome;
    else
        outcome = IsolatedProbe::Run(path, IsolatedProbe::Clock::now() + ModuleChooser::kProbeTime);
    // A probe without an answer is given the shape of a module that did not load, so Advice and
    // CheckText can read "loads" and "error" without a case of their own.
    Json module = outcome.probe
                      ? *outcome.probe
                      : Json{{"path", path}, {"loads", false}, {"error", outcome.failure}};
    module["from"] = kFromLauncher;
    return module;
}

Json CheckReport::Log(const Options& options, const Json& settings) {
    const fs::path file = options.workDir / kLogFileName;
    const int level = settings["AppLogLevel"].get<int>();
    Json log = {{"file", file.string()}, {"level", level}, {"holds", LevelWords(level)}};
    std::error_code error;
    log["exists"] = fs::exists(file, error);
    // "bytes" exists just when the file does, so a reader must test "exists" first.
    if (log["exists"].get<bool>()) log["bytes"] = fs::file_size(file, error);
    return log;
}

Json CheckReport::Advice(const Json& report) {
    Json advice = Json::array();
    const Json& module = report["module"];
    // A module that loads but reports an error is handled as a module problem, since its slots may
    // be missing or incomplete. Sandbox and manifest advice is added in either case, and an empty
    // list makes CheckText say that all is well.
    if (!module["loads"].get<bool>() || module.contains("error"))
        ModuleAdvice(report, advice);
    else
        TokenAdvice(report, advice);
    for (const Json& browser : report["sandboxedBrowsers"])
        if (browser.contains("todo")) advice.push_back(browser["todo"]);
    if (report["manifests"].empty())
        advice.push_back(
            "No browser can start the host: no native messaging manifest is "
            "installed (see INSTALL.md).");
    return advice;
}

void CheckReport::ModuleAdvice(const Json& report, Json& advice) {
    const Json* seen = FoundWith(report, "signs");
    const Json& module = report["module"];
    // Advice sends a loading module here when it has an error, so this is the launcher's choice
    // that loads and then fails.
    if (module.value("from", "") == kFromLauncher && module["loads"].get<bool>()) {
        advice.push_back(
            "The module loads but fails: its service may be missing (pcscd for a card reader, "
            "or the token maker's own); the launcher chooses again at the next start.");
        return;
    }
    if (module.value("from", "") == kFromLauncher) {
        // Whatever is installed next, the launcher finds at the next start: no hand edit.
        const std::string fallback = report["launcherChoice"]["module"].get<std::string>();
        advice.push_back(
            std::string(report["modulesFound"].empty()
                            ? "No PKCS#11 module was found on this computer"
                            : "None of the PKCS#11 modules found on this computer loads") +
            ": install your token maker's package, and the launcher chooses its module at the "
            "next start (or copy the maker's module to " +
            fallback + ").");
        return;
    }
    // Reached for a module from the command line or the settings, where the launcher will not
    // choose by itself: the user must edit the settings or delete them. A module that signs is
    // named when one was found.
    const std::string file = report["settings"]["file"].get<std::string>();
    if (seen)
        advice.push_back("Your token is seen by " + (*seen)["path"].get<std::string>() +
                         Quoted((*seen)["tokens"]) + ": set \"TokenDriverFullPath\" in " + file +
                         " to it, or delete " + file + " to let the launcher choose.");
    else
        advice.push_back("The host cannot use this module. Set \"TokenDriverFullPath\" in " + file +
                         " to the module of your token's maker (modules found on this computer "
                         "are listed above).");
}

// Each block adds its own message, so one report can hold several: a better module, more than one
// token, PIN warnings and the lack of a usable certificate.
void CheckReport::TokenAdvice(const Json& report, Json& advice) {
    const Json& module = report["module"];
    const bool launcher = module.value("from", "") == kFromLauncher;
    const std::string file = report["settings"]["file"].get<std::string>();
    // The end of a sentence begun below. The user is asked to act just when the settings or the
    // command line named the module.
    const std::string choose = launcher ? "the launcher chooses it at the next start."
                                        : "set \"TokenDriverFullPath\" in " + file +
                                              " to it, or delete " + file +
                                              " to let the launcher choose.";
    const int tokens = SlotsWithTokens(module);
    const bool signs = TokenProbe::HasSigningCertificate(module);
    if (!signs) {
        // A module that can sign is named even when this one sees a token. The weaker hints are
        // for the case of no token at all: a token here without a usable certificate is covered by
        // the last message of this method.
        if (const Json* seen = FoundWith(report, "signs")) {
            advice.push_back("Your token is seen by " + (*seen)["path"].get<std::string>() +
                             Quoted((*seen)["tokens"]) + ", not by this module: " + choose);
        } else if (tokens == 0) {
            // Reading label [0] relies on a module of this rank having at least one token label.
            if (const Json* other = FoundWith(report, "sees a token"))
                advice.push_back("The token \"" + (*other)["tokens"][0].get<std::string>() +
                                 "\" is seen by " + (*other)["path"].get<std::string>() +
                                 ", not by this module, but it holds no certificate that the host "
                                 "offers.");
            else
                advice.push_back(
                    "No slot with token attached: plug the token in (and start "
                    "pcscd for a card reader).");
        }
    }
    // Adding the member makes the file differ from the launcher's copy, and Settings then no
    // longer reports it as the launcher's; hence the note in the launcher's case.
    if (tokens > 1 && !report["settings"]["AllSlots"].get<bool>())
        advice.push_back(
            std::string("Several slots hold tokens, and the host uses only the first: add "
                        "\"AllSlots\": true to the settings to be offered the certificates of "
                        "all of them") +
            (launcher ? " (the settings are then yours: the launcher no longer chooses the "
                        "module)."
                      : "."));
    for (const Json& slot : module.value("slots", Json::array())) {
        if (!slot.contains("token")) continue;
        const Json& token = slot["token"];
        const std::string label = token.value("label", "");
        // Ordered from worst to mildest, one message a token: with both "final try" and "PIN count
        // low" set, the user reads just the first. Tokens in slots the host does not use are
        // included.
        if (HasFlag(token, "locked"))
            advice.push_back("The PIN of \"" + label +
                             "\" is locked: unlock it with the token maker's tool.");
        else if (HasFlag(token, "final try"))
            advice.push_back("One wrong PIN more locks \"" + label + "\".");
        else if (HasFlag(token, "PIN count low"))
            advice.push_back("A wrong PIN was given to \"" + label +
                             "\" lately: tries are running out.");
    }
    if (tokens > 0 && !signs)
        advice.push_back(
            "No token holds a certificate that the host offers, can sign with and that is "
            "still valid.");
}

bool CheckReport::Healthy(const Json& report) {
    const bool allSlots = report["settings"]["AllSlots"].get<bool>();
    for (const Json& slot : report["module"].value("slots", Json::array())) {
        // Follows the host's choice of slots: without AllSlots, the slot marked "firstWithToken"
        // is the one that counts, and a good certificate in a later slot does not help.
        if (!slot.contains("token") || (!allSlots && !slot.value("firstWithToken", false)))
            continue;
        if (HasFlag(slot["token"], "locked")) continue;
        // HasSigningCertificate takes a module record, so the slot is wrapped as a module with one
        // slot. Judging the slots one by one keeps a certificate behind a locked PIN from being
        // credited to another token whose PIN is open.
        Json one = {{"slots", Json::array({slot})}};
        if (TokenProbe::HasSigningCertificate(one)) return true;
    }
    return false;
}
