/*
 * Finds browsers installed as snaps or Flatpaks and tells for each, as JSON, whether it can start
 * the host and what is left to do. Scan goes through two fixed tables, has Snap or Flatpak build
 * an entry for each browser, and keeps those with at least one install place on disk. System paths
 * pass through Root and Under, so that they can be moved below another folder, while the user's
 * own follow HOME and XDG_DATA_HOME. The code only looks at files and starts no browser or
 * service, so "ready" means that the needed files are in place, not that a start was tried.
 */
#include "check/SandboxScan.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "check/ManifestScan.h"

namespace fs = std::filesystem;

namespace {

// The name is for people to read; the id is the file or folder name that the lookups append to
// their paths.
struct Browser {
    const char* name;
    const char* id;
};

const Browser kSnaps[] = {{"Firefox", "firefox"}, {"Chromium", "chromium"}};

// The id is the Flatpak application ID, which names the install folder, the user's data folder and
// the overrides file alike.
const Browser kFlatpaks[] = {
    {"Firefox", "org.mozilla.firefox"},       {"Chromium", "org.chromium.Chromium"},
    {"Google Chrome", "com.google.Chrome"},   {"Brave", "com.brave.Browser"},
    {"Microsoft Edge", "com.microsoft.Edge"},
};

fs::path Home() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

fs::path DataHome() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative value is ignored, as the XDG base directory rules demand: "data" falls back to
    // .local/share in the home folder, "/data" is used.
    if (data != nullptr && data[0] == '/') return data;
    return Home() / ".local/share";
}

Json Existing(const std::vector<fs::path>& places) {
    Json found = Json::array();
    for (const fs::path& place : places) {
        // With the error code, a place that cannot be looked at counts as absent instead of
        // throwing and ending the whole scan.
        std::error_code error;
        if (fs::exists(place, error)) found.push_back(place.string());
    }
    return found;
}

// Below the given root: "/usr/lib" and a root of "/tmp/r" give "/tmp/r/usr/lib".
fs::path Under(const fs::path& root, const char* path) {
    // The leading slash has to go first: joining a root with an absolute path would drop the root
    // and give the path alone.
    return root / fs::path(path).relative_path();
}

// A file that is missing or cannot be opened gives an empty text, which TalkAllowed reads as no
// permission.
std::string FileText(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Json SandboxScan::Scan() {
    Json found = Json::array();
    for (const Browser& snap : kSnaps) {
        Json entry = Snap(snap.name, snap.id);
        // An entry is built in full before this test, so a browser that is not installed costs a
        // few file lookups and leaves no trace in the result.
        if (!entry["found"].empty()) found.push_back(std::move(entry));
    }
    for (const Browser& flatpak : kFlatpaks) {
        Json entry = Flatpak(flatpak.name, flatpak.id);
        if (!entry["found"].empty()) found.push_back(std::move(entry));
    }
    return found;
}

fs::path SandboxScan::Root() {
    const char* root = std::getenv("PENVAULT_SANDBOX_ROOT");
    // Only an absolute value is taken; a relative or empty one leaves the real system root.
    return root != nullptr && root[0] == '/' ? root : "/";
}

Json SandboxScan::Snap(const char* browser, const char* name) {
    const fs::path root = Root();
    Json entry = {{"browser", browser}, {"kind", "snap"}, {"id", name}};
    // Two places for the launcher, since distributions differ in where snapd links it, and the
    // user's own snap folder. The last is not moved below the root: it follows HOME.
    entry["found"] =
        Existing({Under(root, "/snap/bin") / name, Under(root, "/var/lib/snapd/snap/bin") / name,
                  Home() / "snap" / name});
    // Returns before any manifest is looked for: an installed manifest would not make this snap
    // ready.
    if (std::string(name) != "firefox") {
        entry["works"] = "The Chromium snap has no native messaging: it cannot start the host.";
        entry["ready"] = false;
        entry["todo"] = std::string(browser) +
                        " is a snap, which cannot start native hosts: use a Chromium, Google "
                        "Chrome, Brave or Edge that is not a snap (a .deb).";
        return entry;
    }
    const std::string manifest =
        std::string("/usr/lib/mozilla/native-messaging-hosts/") + ManifestScan::kManifestName;
    entry["works"] =
        "Firefox as a snap reaches native hosts through the WebExtensions portal of "
        "xdg-desktop-portal, which starts the host outside the sandbox from the system-wide "
        "manifest " +
        manifest + " and asks you the first time whether the extension may start it.";
    std::error_code error;
    // Looked up below the root, while the messages name the plain path, which is the one a user
    // has to act on.
    entry["ready"] = fs::exists(Under(root, manifest.c_str()), error);
    if (!entry["ready"].get<bool>())
        entry["todo"] = "Firefox is a snap: it reads only the system-wide manifest " + manifest +
                        ", which is not installed: install the Debian package (or, from source, "
                        "scripts/install-host.sh --system).";
    return entry;
}

Json SandboxScan::Flatpak(const char* browser, const char* id) {
    const fs::path root = Root();
    Json entry = {{"browser", browser}, {"kind", "Flatpak"}, {"id", id}};
    // The system-wide install, the user's own install, and the folder with the user's data for the
    // application.
    entry["found"] = Existing({Under(root, "/var/lib/flatpak/app") / id,
                               DataHome() / "flatpak/app" / id, Home() / ".var/app" / id});
    entry["works"] = std::string(
                         "A Flatpak browser starts native hosts only through "
                         "xdg-native-messaging-proxy, a service outside the sandbox that reads "
                         "the manifests of Chromium and Google Chrome, or of Firefox, once the "
                         "browser may talk to ") +
                     kProxyName + ".";
    std::error_code error;
    // The D-Bus service file stands for the proxy being installed: the bus uses it to start the
    // service on demand, so it need not be running now.
    const bool proxy = fs::exists(
        Under(root, "/usr/share/dbus-1/services") / (std::string(kProxyName) + ".service"), error);
    const bool talk = TalkAllowed(id);
    entry["proxyInstalled"] = proxy;
    entry["talkAllowed"] = talk;
    entry["ready"] = proxy && talk;
    const std::string override =
        std::string("flatpak override --user --talk-name=") + kProxyName + " " + id;
    if (!proxy)
        entry["todo"] = std::string(browser) +
                        " is a Flatpak: install xdg-native-messaging-proxy, and let the browser "
                        "talk to it: " +
                        override;
    else if (!talk)
        entry["todo"] = std::string(browser) +
                        " is a Flatpak: let it talk to xdg-native-messaging-proxy: " + override;
    return entry;
}

// What `flatpak override` wrote for the browser, the user's or the system's.
bool SandboxScan::TalkAllowed(const char* id) {
    // Compared with whole lines, so the same name with another policy, such as "=none", does not
    // count. A matching line in either file is enough.
    const std::string line = std::string(kProxyName) + "=talk";
    for (const fs::path& file : {DataHome() / "flatpak/overrides" / id,
                                 Under(Root(), "/var/lib/flatpak/overrides") / id}) {
        std::istringstream text(FileText(file));
        std::string entry;
        while (std::getline(text, entry))
            if (entry == line) return true;
    }
    return false;
}
