/*
 * Puts the report built by CheckReport into plain text for a person to read. Render appends the
 * sections one after another to a single string that the helpers share by reference, and their
 * order matters because the settings refer to the module "below". The code looks nothing up itself
 * and depends on the shape of the report: members that may be missing are tested with contains or
 * read with a default, while those read with [] must be there.
 */
#include "check/CheckText.h"

#include <algorithm>

namespace {

// For members that hold strings; a missing one gives empty text. Numbers are written with dump()
// or std::to_string instead.
std::string Text(const Json& object, const char* name) { return object.value(name, ""); }

std::string Joined(const Json& words) {
    std::string text;
    // The comma goes before each word but the first: "a" and "b" give "a, b". The elements must be
    // strings.
    for (const Json& word : words) text += (text.empty() ? "" : ", ") + word.get<std::string>();
    return text;
}

}  // namespace

std::string CheckText::Render(const Json& report) {
    std::string out = "Penvault signer check " + Text(report, "version") + "\n";
    out += "Working folder: " + Text(report, "workingFolder") +
           (report["workingFolderExists"].get<bool>()
                ? "\n"
                : " (not made yet: the launcher makes it at the first start)\n");
    Settings(report, out);
    Module(report, out);
    OtherModules(report, out);
    SandboxedBrowsers(report, out);
    Manifests(report, out);
    Log(report, out);
    Advice(report, out);
    return out;
}

void CheckText::Settings(const Json& report, std::string& out) {
    const Json& settings = report["settings"];
    out += "\nSettings\n";
    // Tested before "read", as a file that does not exist is not read either and would otherwise
    // be shown as a failure.
    if (!settings["exists"].get<bool>()) {
        out += "  " + Text(settings, "file") +
               " is not written yet: the launcher writes it at the next start, with the module "
               "it chooses (below)\n";
    } else if (settings["read"].get<bool>()) {
        out += "  read from " + Text(settings, "file") +
               (settings["chosenByLauncher"].get<bool>()
                    ? " (written by the launcher, which chooses the module at each start)\n"
                    : " (your own: the launcher never changes it)\n");
    } else {
        out += "  not read from " + Text(settings, "file") + ": " + Text(settings, "error") +
               "\n  The host uses its defaults.\n";
    }
    // The file was read but one member stopped it. The branch for an unread file has already
    // printed its error, so "read" is tested again to avoid saying it twice.
    if (settings["read"].get<bool>() && settings.contains("error"))
        out +=
            "  The host stops reading at a member of the wrong type: " + Text(settings, "error") +
            "\n";
    out += "  AppLogLevel: " + settings["AppLogLevel"].dump() + "\n";
    // With no settings file, the report holds the default driver here, which is not what the
    // launcher will write, so the text points to its choice instead.
    out += "  TokenDriverFullPath: " +
           (settings["exists"].get<bool>() ? Text(settings, "TokenDriverFullPath")
                                           : std::string("the launcher's choice (below)")) +
           "\n";
    out += std::string("  AllSlots: ") +
           (settings["AllSlots"].get<bool>() ? "true (every slot with a token)"
                                             : "false (only the first slot with a token)") +
           "\n";
    const int wait = settings["WaitForTokenSeconds"].get<int>();
    out += "  WaitForTokenSeconds: " + std::to_string(wait) +
           (wait == 0 ? " (no token in the reader fails a request at once)\n"
                      : " (the window waits that long for a token)\n");
}

void CheckText::Module(const Json& report, std::string& out) {
    const Json& module = report["module"];
    out += "\nModule " + Text(module, "path");
    // The path is still without a line end, and both branches supply it: the launcher's choice
    // gets a line with its reason, another module gets its origin in brackets.
    if (report.contains("launcherChoice"))
        out += "\n  the launcher's choice at the next start: " +
               Text(report["launcherChoice"], "why") + "\n";
    else
        out += " (from " + Text(module, "from") + ")\n";
    if (!module["loads"].get<bool>()) {
        // "reason" is the explanation and "error" the host's own message. A probe that gave no
        // answer has just "error", so that is printed alone.
        if (module.contains("reason"))
            out += "  does NOT load: " + Text(module, "reason") +
                   "\n  The host says: " + Text(module, "error") + "\n";
        else
            out += "  does NOT load: " + Text(module, "error") + "\n";
        // Nothing below applies to a module that did not load.
        return;
    }
    out += "  loads\n";
    if (module.contains("error")) out += "  but fails: " + Text(module, "error") + "\n";
    const Json slots = module.value("slots", Json::array());
    // Said of a list that is there and empty. A module that failed before it listed its slots has
    // no "slots", and calling it slotless would be wrong.
    if (module.contains("slots") && slots.empty()) out += "  The module has no slot.\n";
    const bool allSlots = report["settings"]["AllSlots"].get<bool>();
    // A slot counts as used when AllSlots is on or when it is the first with a token, the same
    // rule that CheckReport::Healthy applies.
    for (const Json& slot : slots) Slot(slot, allSlots || slot.value("firstWithToken", false), out);
}

// Goes from the slot to the token to its certificates and returns as soon as there is nothing
// further to tell, so the later lines can rely on a token that is present and initialised.
void CheckText::Slot(const Json& slot, bool used, std::string& out) {
    out += "  Slot " + slot["id"].dump();
    if (slot.contains("description")) out += " \"" + Text(slot, "description") + "\"";
    if (!slot.value("tokenPresent", false)) {
        out += ": no token\n";
        return;
    }
    const Json& token = slot["token"];
    // A missing "initialized" counts as true, so a token is called empty just when the record says
    // so.
    if (!token.value("initialized", true)) {
        out += ": an empty token, never initialised\n";
        return;
    }
    out += ": token \"" + Text(token, "label") + "\", serial " + Text(token, "serial") + "\n";
    if (token.contains("manufacturer"))
        out +=
            "    made by " + Text(token, "manufacturer") + ", model " + Text(token, "model") + "\n";
    // An empty list means that no PIN is needed, while a missing list means that nothing is known,
    // and the line is left out.
    if (token.contains("flags"))
        out += "    " +
               (token["flags"].empty() ? std::string("no PIN needed") : Joined(token["flags"])) +
               "\n";
    if (!used) out += "    The host does not look at this slot: it uses the first slot only.\n";
    if (token.contains("error")) out += "    Reading it fails: " + Text(token, "error") + "\n";
    const Json certs = token.value("certificates", Json::array());
    // As with the slots, an empty list is a finding and a missing one is not: the token may have
    // failed before its certificates were read.
    if (token.contains("certificates") && certs.empty())
        out += "    It holds no certificate (Can't find X.509 Certificate in Token).\n";
    for (const Json& cert : certs) Certificate(cert, out);
}

// Handles three shapes of record: one with an error, one without a thumbprint, of which just the
// reason for hiding is known, and a full one. The first two return early because the members read
// further down may be absent from them.
void CheckText::Certificate(const Json& cert, std::string& out) {
    if (cert.contains("error")) {
        out += "    Offered, but cannot be read: " + Text(cert, "error") + "\n";
        return;
    }
    if (!cert.contains("thumbprint")) {
        out += "    Hidden:  a certificate the host leaves out\n      not offered: " +
               Text(cert, "hiddenBecause") + "\n";
        return;
    }
    // Both labels are nine characters long, so the names line up below each other.
    out += std::string("    ") + (cert["offered"].get<bool>() ? "Offered: " : "Hidden:  ") +
           Text(cert, "name") + " (" + Text(cert, "subject") + ")\n";
    out += "      " + Text(cert, "key") + ", thumbprint " + Text(cert, "thumbprint") + ", " +
           KeyId(cert) + ", " + (cert["expired"].get<bool>() ? "EXPIRED " : "valid until ") +
           Text(cert, "validTo") + "\n";
    if (cert.contains("hiddenBecause"))
        out += "      not offered: " + Text(cert, "hiddenBecause") + "\n";
    // Being offered and being able to sign are separate matters: a certificate can be on the list
    // and still have this line, and it may also have expired.
    if (cert.contains("cannotSignBecause"))
        out += "      but the host cannot sign with it: " + Text(cert, "cannotSignBecause") + "\n";
}

// In hexadecimal, whatever bytes it holds; with the host's text of it (its "CKA_ID") when that
// is plain.
std::string CheckText::KeyId(const Json& cert) {
    const std::string text = Text(cert, "keyId");
    std::string out = "key id " + Text(cert, "keyIdHex");
    // The emptiness test is needed because all_of is true for an empty string. Bytes of 0x80 and
    // above fail in either case: where char is signed they are negative and below 0x20, where it
    // is unsigned they are not below 0x7f. So "key1" is shown as text, and an id with a tab or an
    // accented letter in hexadecimal alone.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(),
                                                    [](char c) { return c >= 0x20 && c < 0x7f; });
    if (plain) out += " (CKA_ID \"" + text + "\")";
    return out;
}

void CheckText::OtherModules(const Json& report, std::string& out) {
    out += "\nPKCS#11 modules found on this computer\n";
    if (report["modulesFound"].empty()) out += "  none\n";
    for (const Json& module : report["modulesFound"]) {
        // Ends with the indent of the next line, so each branch below adds just its verdict and
        // the line end follows after them.
        out += "  " + Text(module, "path") + " (" + Text(module, "source") + ")\n    ";
        const std::string rank = Text(module, "rank");
        const Json tokens = module.value("tokens", Json::array());
        // Carries its own leading space and is empty without tokens, so it fits straight after the
        // words before it. Two tokens share one pair of quotes: "A, B".
        const std::string labels = tokens.empty() ? "" : " \"" + Joined(tokens) + "\"";
        // The words are those that CheckReport stores as "rank". A word not listed falls to the
        // last branch and is shown as a module that does not load.
        if (rank == "failed")
            out += Text(module, "failure");
        else if (rank == "signs")
            out += "your token is seen by it:" + labels + " holds a certificate to sign with";
        else if (rank == "sees a token")
            out += "sees a token," + labels + ", with no certificate that the host offers";
        else if (rank == "loads")
            out += module.contains("error") ? "loads but fails: " + Text(module, "error")
                                            : std::string("loads, and sees no token");
        else
            out += "does NOT load: " + Text(module, "reason");
        out += "\n";
    }
    for (const Json& skipped : report["modulesSkipped"])
        out += "  skipped " + Text(skipped, "path") + " (" + Text(skipped, "source") + ")\n    " +
               Text(skipped, "reason") + "\n";
}

void CheckText::SandboxedBrowsers(const Json& report, std::string& out) {
    // Returns before the heading, so the section is missing altogether when there is no such
    // browser; modules and manifests print a "none" line instead.
    if (report["sandboxedBrowsers"].empty()) return;
    out += "\nSandboxed browsers\n";
    for (const Json& browser : report["sandboxedBrowsers"]) {
        out += "  " + Text(browser, "browser") + " as a " + Text(browser, "kind") + " (" +
               Joined(browser["found"]) + ")\n    " + Text(browser, "works") + "\n";
        // The two proxy members are read with [], so they must be present in a Flatpak record; for
        // another kind they are not touched.
        if (browser.value("kind", "") == "Flatpak")
            out += std::string("    xdg-native-messaging-proxy: ") +
                   (browser["proxyInstalled"].get<bool>() ? "installed" : "NOT installed") +
                   "; the browser may talk to it: " +
                   (browser["talkAllowed"].get<bool>() ? "yes" : "not that penvault-check sees") +
                   "\n";
    }
}

void CheckText::Manifests(const Json& report, std::string& out) {
    out += "\nBrowser manifests\n";
    if (report["manifests"].empty()) out += "  none installed\n";
    for (const Json& manifest : report["manifests"]) {
        out += "  " + Text(manifest, "browser") + ": " + Text(manifest, "file") + "\n";
        // A manifest with an error may lack the launcher and the extensions, so the rest of its
        // lines are skipped and the next manifest follows.
        if (manifest.contains("error")) {
            out += "    " + Text(manifest, "error") + "\n";
            continue;
        }
        out += "    starts " + Text(manifest, "launcher") +
               (manifest["launcherRuns"].get<bool>() ? "\n" : " (MISSING or not executable)\n");
        out += "    allows " +
               (manifest["extensions"].empty() ? std::string("no extension")
                                               : Joined(manifest["extensions"])) +
               "\n";
    }
}

void CheckText::Log(const Json& report, std::string& out) {
    const Json& log = report["log"];
    out += "\nLog\n  " + Text(log, "file") +
           (log["exists"].get<bool>() ? " (" + log["bytes"].dump() + " bytes)"
                                      : " (not written yet)") +
           "\n  level " + log["level"].dump() + ": " + Text(log, "holds") + "\n";
}

void CheckText::Advice(const Json& report, std::string& out) {
    // Rests on the advice list alone and not on CheckReport::Healthy, so a state that should not
    // be called well needs a message in the advice.
    if (report["advice"].empty()) {
        out += "\nAll is well.\n";
        return;
    }
    out += "\nWhat to do\n";
    for (const Json& advice : report["advice"]) out += "  - " + advice.get<std::string>() + "\n";
}
