/*
 * Turns the command line of penvault-check into a CheckOptions value. Parse fills in the default
 * folder and module list first, then walks the arguments once from left to right, so a later
 * option replaces what a default or an earlier option set. The options that pick an action share
 * one field, so the last of them on the line wins. Paths the user gives are resolved against the
 * folder the program was started in, which has to happen before anything changes that folder.
 */
#include "check/CheckOptions.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kKnownListName = "pkcs11-modules.list";

// A path with a folder in it is the user's, from where they are; a bare name is left to the
// loader's search, as the host leaves it.
std::string FromHere(const std::string& path) {
    // From /home/u, "lib/a.so" becomes "/home/u/lib/a.so", while "a.so" stays as it is; a module
    // in the current folder has to be given as "./a.so". The file need not exist.
    if (path.find('/') == std::string::npos) return path;
    return fs::absolute(path).string();
}

}  // namespace

const char* CheckOptions::Usage() {
    return "Usage: penvault-check [--json] [--dir FOLDER] [--module PATH] [--known FILE]\n"
           "       penvault-check --list-modules [--known FILE]\n"
           "       penvault-check --probe PATH\n"
           "       penvault-check --launcher-settings DEFAULTS [--dir FOLDER] [--known FILE]\n"
           "       penvault-check --version | --help\n"
           "\n"
           "Tells what the Penvault signer host would find: its settings, the PKCS#11 module and\n"
           "whether it loads, each slot and token, the certificates the host offers and those\n"
           "it hides, the browsers' manifests and the log. It never asks for the PIN and never\n"
           "logs in to the token.\n"
           "\n"
           "  --json          the same as one JSON object\n"
           "  --dir FOLDER    the host's working folder (default: the launcher's,\n"
           "                  $XDG_DATA_HOME/penvault or ~/.local/share/penvault)\n"
           "  --module PATH   look at this module instead of the settings' one\n"
           "  --known FILE    the list of known module paths (default: the installed one)\n"
           "  --list-modules  print the PKCS#11 modules found on this computer, one a line, in\n"
           "                  the order the launcher tries them (p11-kit's, then known paths)\n"
           "  --probe PATH    print nothing; exit 0 when the module has a token with a\n"
           "                  certificate the host offers, 3 when it has none, 4 when the\n"
           "                  module does not load\n"
           "  --launcher-settings DEFAULTS\n"
           "                  choose the module as the launcher does and print the settings it\n"
           "                  writes: DEFAULTS with that module; each module skipped or given up\n"
           "                  on is told on stderr; exit 0, or 3 when no module was found (the\n"
           "                  settings then name PVTokenDriver.so in the working folder)\n"
           "\n"
           "Exit status of the report: 0 when the host can offer a certificate to sign with,\n"
           "1 otherwise, 2 for a wrong command line.\n";
}

CheckOptions CheckOptions::Parse(int argc, char** argv) {
    CheckOptions options;
    options.workDir = DefaultWorkDir();
    options.knownList = DefaultKnownList();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Moves i on to the value, so the loop does not read it again as an option. The next
        // argument is taken whatever it looks like: "--dir --json" names a folder "--json". An
        // option at the end of the line throws.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--dir") {
            // Absolute, as the report is made from inside the folder.
            options.workDir = fs::absolute(value());
        } else if (arg == "--module") {
            options.module = FromHere(value());
        } else if (arg == "--known") {
            options.knownList = fs::absolute(value());
        } else if (arg == "--list-modules") {
            options.action = Action::ListModules;
        } else if (arg == "--probe") {
            options.action = Action::Probe;
            // Fills the same field as --module, so when both are given the later one decides the
            // path.
            options.module = FromHere(value());
        } else if (arg == "--launcher-settings") {
            options.action = Action::LauncherSettings;
            options.defaults = fs::absolute(value());
        } else if (arg == "--version") {
            options.action = Action::Version;
        } else if (arg == "--help" || arg == "-h") {
            options.action = Action::Help;
        } else {
            // Names are matched whole, so "--dir=x" ends here too.
            throw std::invalid_argument("unknown argument: " + std::string(arg));
        }
    }
    return options;
}

// The launcher's: XDG_DATA_HOME when it is absolute, as the XDG base directory rules say.
fs::path CheckOptions::DefaultWorkDir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // An empty or relative value is passed over in favour of HOME; "/srv/d" gives
    // "/srv/d/penvault".
    if (data != nullptr && data[0] == '/') return fs::path(data) / "penvault";
    const char* home = std::getenv("HOME");
    // The test keeps a null pointer from becoming a path; with HOME unset the result is relative
    // to the current folder.
    return fs::path(home ? home : "") / ".local/share/penvault";
}

// Beside the program for an install of one user's, in PREFIX/share/penvault for the system's.
fs::path CheckOptions::DefaultKnownList() {
    std::error_code error;
    // Linux's link to the running program, so the list is found wherever the user starts it from.
    // The error_code forms report a failure without throwing.
    const fs::path here = fs::read_symlink("/proc/self/exe", error).parent_path();
    if (fs::exists(here / kKnownListName, error)) return here / kKnownListName;
    // Two levels up from the program's folder: a program in /usr/lib/x leads to
    // /usr/share/penvault. This path is returned without a look at whether the list is there.
    return here / "../../share/penvault" / kKnownListName;
}
