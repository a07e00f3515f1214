/*
 * Gathers PKCS#11 modules from two sources, p11-kit's configuration files and a list of known
 * paths, and returns those worth probing along with those passed over and why. SystemFolders
 * decides where to look, from the environment and the build's settings. Find joins both sources,
 * the registered modules first, drops missing files and duplicates, and applies the path checks.
 * The order of the candidates matters, because ModuleChooser prefers the earlier of two equal
 * modules.
 */
#include "check/ModuleDiscovery.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "check/PathSafety.h"
#include "platform/Json.h"

#ifndef PV_P11KIT_MODULE_DIR
// Stands in when the build does not define the folder. RegisteredModules joins it with module
// names that are not absolute.
#define PV_P11KIT_MODULE_DIR ""
#endif
#ifndef PV_MULTIARCH
#define PV_MULTIARCH ""
#endif

namespace fs = std::filesystem;

namespace {

// The program name that p11-kit's enable-in and disable-in lists would name.
constexpr const char* kHostProgram = "PVSignerExtHost";

// Text made only of blanks gives an empty string; the early return keeps npos out of the length
// computed below.
std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// "name: value" lines; '#' starts a comment line.
std::map<std::string, std::string> ReadModuleConfig(const fs::path& file) {
    std::map<std::string, std::string> options;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        // The first colon splits the line, so a value may hold colons itself. When a name comes
        // twice, the later line wins.
        size_t colon = line.find(':');
        if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
        options[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    return options;
}

// The names are separated by commas, blanks or both.
bool ListsHost(std::string programs) {
    // With commas turned into blanks, the stream splits at either one. Names are compared whole,
    // so a longer name that merely contains the host's does not match.
    std::replace(programs.begin(), programs.end(), ',', ' ');
    std::stringstream list(programs);
    std::string name;
    while (list >> name)
        if (name == kHostProgram) return true;
    return false;
}

// Leaves out modules that are no token drivers of their own: the trust module offers certificate
// authorities, while the proxy and the client pass on modules from elsewhere. File names are
// compared by their start, so "p11-kit-proxy.so" matches.
bool IsTrustOrProxy(const std::map<std::string, std::string>& options, const fs::path& module) {
    auto trust = options.find("trust-policy");
    if (trust != options.end() && (trust->second == "yes" || trust->second == "true")) return true;
    const std::string name = module.filename().string();
    return name.rfind("p11-kit-trust", 0) == 0 || name.rfind("p11-kit-proxy", 0) == 0 ||
           name.rfind("p11-kit-client", 0) == 0;
}

// An "enable-in" that does not name the host turns the module off, even when its list is empty.
// Without that option "disable-in" alone decides, and a host named in both is off.
bool Enabled(const std::map<std::string, std::string>& options) {
    auto enable = options.find("enable-in");
    if (enable != options.end() && !ListsHost(enable->second)) return false;
    auto disable = options.find("disable-in");
    return disable == options.end() || !ListsHost(disable->second);
}

// Text that is not a number counts as 0, the same as no priority. A negative value puts the module
// behind those that set none.
int Priority(const std::map<std::string, std::string>& options) {
    auto priority = options.find("priority");
    if (priority == options.end()) return 0;
    return std::atoi(priority->second.c_str());
}

// Goes on after the inserted text, so a replacement that contains the mark is not replaced again
// without end. The text to replace must not be empty. With "x86_64-linux-gnu",
// "/usr/lib/@MULTIARCH@/a.so" becomes "/usr/lib/x86_64-linux-gnu/a.so".
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The settings file is JSON, which holds only UTF-8 text.
bool IsUtf8(const std::string& text) {
    // dump is called only for its check: it throws on bytes that are not UTF-8, while building the
    // value does not.
    try {
        Json(text).dump();
        return true;
    } catch (const Json::exception&) {
        return false;
    }
}

// Empty parts are dropped, so "/a::/b" gives two folders and an empty text gives none.
std::vector<fs::path> SplitFolders(const std::string& text) {
    std::vector<fs::path> folders;
    std::stringstream list(text);
    std::string folder;
    while (std::getline(list, folder, ':'))
        if (!folder.empty()) folders.emplace_back(folder);
    return folders;
}

// Gives an empty path when neither variable helps; SystemFolders then adds no user folder.
fs::path UserConfigFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return fs::path(config) / "pkcs11/modules";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    return fs::path(home) / ".config/pkcs11/modules";
}

}  // namespace

ModuleDiscovery::Folders ModuleDiscovery::SystemFolders(const fs::path& knownList) {
    Folders folders;
    // When set, the variable replaces the standard folders and the user's one instead of adding to
    // them. Set but empty, it leaves no folder to search.
    if (const char* configs = std::getenv("PENVAULT_P11_MODULE_CONFIGS")) {
        folders.p11kitConfigs = SplitFolders(configs);
    } else {
        // The order is from weak to strong: RegisteredModules lets a later folder's file replace
        // one of the same name, so the user's folder, added last, wins over the system's.
        folders.p11kitConfigs = {"/usr/share/p11-kit/modules", "/etc/pkcs11/modules"};
        fs::path user = UserConfigFolder();
        if (!user.empty()) folders.p11kitConfigs.push_back(user);
    }
    folders.p11kitModuleDir = PV_P11KIT_MODULE_DIR;
    folders.knownList = knownList;
    folders.multiarch = PV_MULTIARCH;
    return folders;
}

ModuleDiscovery::Found ModuleDiscovery::Find() const {
    Found found;
    // Registered modules come first, so a library that is also on the known list keeps its p11-kit
    // source and its earlier place.
    std::vector<ModuleCandidate> all = RegisteredModules(found);
    std::vector<ModuleCandidate> known = KnownModules(found);
    all.insert(all.end(), known.begin(), known.end());
    std::vector<fs::path> seen;
    for (const ModuleCandidate& candidate : all) {
        std::error_code error;
        // Resolves symbolic links, so that two names for one library are probed once. A path that
        // does not exist sets the error and is dropped without an entry in skipped, which is
        // normal for the known list.
        fs::path real = fs::canonical(fs::absolute(candidate.path), error);
        if (error || !fs::is_regular_file(real, error)) continue;
        if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
        seen.push_back(real);
        // The candidate goes on with its path as it was found; the resolved one serves only to
        // spot duplicates.
        if (!IsUtf8(candidate.path))
            found.skipped.push_back({candidate.path, candidate.source,
                                     "its path is not UTF-8 text, which the settings cannot hold"});
        else if (auto why = PathSafety::Unsafe(fs::absolute(candidate.path)))
            found.skipped.push_back({candidate.path, candidate.source, *why});
        else
            found.candidates.push_back(candidate);
    }
    return found;
}

// Works in two passes: first it settles which file stands for each name across all folders, then
// it reads only those. A file that was replaced is therefore never parsed, and its options have no
// effect.
std::vector<ModuleCandidate> ModuleDiscovery::RegisteredModules(Found& found) const {
    // By file name, so that a later folder's file replaces an earlier one's; a folder that
    // another user could change neither adds nor replaces any.
    std::map<std::string, fs::path> configs;
    for (const fs::path& folder : folders_.p11kitConfigs) {
        std::error_code error;
        if (!fs::is_directory(folder, error)) continue;
        std::optional<std::string> unsafe = PathSafety::Unsafe(fs::absolute(folder));
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().extension() != ".module") continue;
            // The folder's files are still listed one by one as skipped, so that the report can
            // name each of them with the reason.
            if (unsafe)
                found.skipped.push_back({entry.path().string(), "p11-kit", *unsafe});
            else
                configs[entry.path().filename()] = entry;
        }
    }
    struct Registered {
        int priority;
        std::string name;
        ModuleCandidate candidate;
    };
    std::vector<Registered> registered;
    // The map yields its entries by file name, and the stable sort below keeps that order among
    // equal priorities.
    for (const auto& [name, file] : configs) {
        // The folder's check does not settle the file's, so each file is checked before its
        // options are read.
        if (auto why = PathSafety::Unsafe(fs::absolute(file))) {
            found.skipped.push_back({file.string(), "p11-kit", *why});
            continue;
        }
        auto options = ReadModuleConfig(file);
        // A blank "module:" is how a later folder takes a module away.
        auto module = options.find("module");
        // A file that could not be read has no options and ends here too.
        if (module == options.end() || module->second.empty() || !Enabled(options)) continue;
        fs::path path(module->second);
        if (path.is_relative()) path = folders_.p11kitModuleDir / path;
        if (IsTrustOrProxy(options, path)) continue;
        registered.push_back({Priority(options), name, {path.string(), "p11-kit (" + name + ")"}});
    }
    // Higher priorities first, then by name, as p11-kit orders its modules.
    std::stable_sort(
        registered.begin(), registered.end(),
        [](const Registered& a, const Registered& b) { return a.priority > b.priority; });
    std::vector<ModuleCandidate> candidates;
    for (const Registered& entry : registered) candidates.push_back(entry.candidate);
    return candidates;
}

// Only reads the lines; whether a path exists is left to Find. A missing list is no error and
// gives no candidates, while an unsafe one is skipped as a whole and reported once.
std::vector<ModuleCandidate> ModuleDiscovery::KnownModules(Found& found) const {
    std::vector<ModuleCandidate> candidates;
    std::error_code error;
    if (!fs::exists(folders_.knownList, error)) return candidates;
    if (auto why = PathSafety::Unsafe(fs::absolute(folders_.knownList))) {
        found.skipped.push_back({folders_.knownList.string(), "known paths", *why});
        return candidates;
    }
    std::ifstream in(folders_.knownList);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.find("@MULTIARCH@") != std::string::npos) {
            // Without a value for the mark the line cannot name a real path, so it is passed over.
            if (folders_.multiarch.empty()) continue;
            line = ReplaceAll(line, "@MULTIARCH@", folders_.multiarch);
        }
        candidates.push_back({line, "known path"});
    }
    return candidates;
}
