#pragma once

#include <string>

#include "platform/Json.h"

// The native messaging manifests of the host that the browsers would find: the user's own and
// every user's, with the launcher each names and the extensions each allows.
class ManifestScan {
  public:
    static constexpr const char* kManifestName = "com.penvault.signer.json";

    // [{"browser", "file", "launcher", "launcherRuns", "extensions": [...], "error"?}]
    static Json Scan();
    static Json Read(const std::string& browser, const std::string& file);
};
