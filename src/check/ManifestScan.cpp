/*
 * Looks in a fixed list of browser folders for the host's manifest and describes each one found as
 * a JSON entry. Scan builds the candidate paths, the user's before the system's, and passes those
 * that exist to Read. Read takes out the launcher and the extension ids, or notes the parse error
 * in the entry, so one broken manifest of that kind does not hide the others.
 */
#include "check/ManifestScan.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Place {
    const char* browser;
    // Below the user's configuration folder ("mozilla" ones below HOME), or absolute.
    const char* folder;
};

// These are joined to ConfigHome. Firefox is missing here because its folder lies directly below
// HOME; Scan adds it by itself.
const Place kUserPlaces[] = {
    {"Chromium", "chromium/NativeMessagingHosts"},
    {"Google Chrome", "google-chrome/NativeMessagingHosts"},
    {"Brave", "BraveSoftware/Brave-Browser/NativeMessagingHosts"},
    {"Microsoft Edge", "microsoft-edge/NativeMessagingHosts"},
};

const Place kSystemPlaces[] = {
    {"Chromium", "/etc/chromium/native-messaging-hosts"},
    {"Google Chrome and Brave", "/etc/opt/chrome/native-messaging-hosts"},
    {"Microsoft Edge", "/etc/opt/edge/native-messaging-hosts"},
    {"Firefox", "/usr/lib/mozilla/native-messaging-hosts"},
    {"Firefox", "/usr/lib64/mozilla/native-messaging-hosts"},
};

// An unset HOME gives an empty string, since a std::string must not be built from a null pointer.
std::string Home() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

fs::path ConfigHome() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return config;
    return fs::path(Home()) / ".config";
}

// "chrome-extension://ID/" gives ID.
std::string ExtensionId(const std::string& origin) {
    const std::string scheme = "chrome-extension://";
    // A match at position 0 only, so this tests for a prefix. Firefox ids have no such scheme and
    // come back unchanged.
    if (origin.rfind(scheme, 0) != 0) return origin;
    std::string id = origin.substr(scheme.size());
    if (!id.empty() && id.back() == '/') id.pop_back();
    return id;
}

}  // namespace

Json ManifestScan::Scan() {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const Place& place : kUserPlaces)
        files.emplace_back(place.browser, ConfigHome() / place.folder / kManifestName);
    files.emplace_back("Firefox",
                       fs::path(Home()) / ".mozilla/native-messaging-hosts" / kManifestName);
    for (const Place& place : kSystemPlaces)
        files.emplace_back(place.browser, fs::path(place.folder) / kManifestName);
    Json found = Json::array();
    for (const auto& [browser, file] : files) {
        // With an error code, a folder that may not be searched counts as having no manifest,
        // where the other overload would throw and end the scan.
        std::error_code error;
        if (fs::exists(file, error)) found.push_back(Read(browser, file.string()));
    }
    return found;
}

// An entry has "browser" and "file" in either case. After a parse error it has "error" and lacks
// the launcher and extension members, so a reader must not count on those.
Json ManifestScan::Read(const std::string& browser, const std::string& file) {
    Json entry = {{"browser", browser}, {"file", file}};
    Json manifest;
    try {
        std::ifstream in(file);
        // A file that exists but cannot be opened gives an empty stream, which fails to parse and
        // is reported by the same "error" text.
        manifest = Json::parse(in);
    } catch (const Json::exception& e) {
        entry["error"] = std::string("not valid JSON: ") + e.what();
        return entry;
    }
    std::string launcher = manifest.value("path", "");
    entry["launcher"] = launcher;
    // Asks whether this user has execute permission for the path; the launcher is not started.
    entry["launcherRuns"] = !launcher.empty() && access(launcher.c_str(), X_OK) == 0;
    Json extensions = Json::array();
    // Chromium-based browsers use "allowed_origins" and Firefox uses "allowed_extensions". A
    // manifest normally has one of them, and the missing one counts as an empty list.
    for (const char* member : {"allowed_origins", "allowed_extensions"}) {
        for (const Json& id : manifest.value(member, Json::array()))
            if (id.is_string()) extensions.push_back(ExtensionId(id.get<std::string>()));
    }
    entry["extensions"] = extensions;
    return entry;
}
