#pragma once

#include <filesystem>

#include "platform/Json.h"

// Browsers installed as snaps or Flatpaks, found by their launchers and by their folders: the
// sandbox keeps such a browser from starting a host by the path in its manifest, and each
// reaches one, if at all, in its own way, which its entry tells.
class SandboxScan {
  public:
    // The D-Bus name of xdg-native-messaging-proxy, which a Flatpak browser must be let talk to.
    static constexpr const char* kProxyName = "org.freedesktop.NativeMessagingProxy";

    // [{"browser", "kind": "snap" or "Flatpak", "id", "found": [...], "works", "ready",
    //   "todo"?}]
    static Json Scan();

  private:
    // The system's folders are looked at below PENVAULT_SANDBOX_ROOT when it is set (tests
    // give a made-up system), else below /.
    static std::filesystem::path Root();
    static Json Snap(const char* browser, const char* name);
    static Json Flatpak(const char* browser, const char* id);
    static bool TalkAllowed(const char* id);
};
