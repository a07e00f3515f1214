// penvault-check: what the host would find, in plain words or JSON. Never started by a browser.

#include <unistd.h>

#include <climits>
#include <iostream>
#include <stdexcept>

#include "app/PVLog.h"
#include "check/CheckOptions.h"
#include "check/CheckReport.h"
#include "check/CheckText.h"
#include "check/ModuleDiscovery.h"
#include "check/TokenProbe.h"

#ifndef PV_VERSION
#define PV_VERSION ""
#endif

namespace {

constexpr int kProbeNoToken = 3;
constexpr int kProbeNoModule = 4;

int ListModules(const CheckOptions& options) {
    for (const ModuleCandidate& candidate :
         ModuleDiscovery(ModuleDiscovery::SystemFolders(options.knownList)).Candidates())
        std::cout << candidate.path << '\n';
    return 0;
}

int Probe(const CheckOptions& options) {
    Json probe = TokenProbe().Probe(*options.module);
    if (!probe["loads"].get<bool>()) return kProbeNoModule;
    return TokenProbe::HasSigningCertificate(probe) ? 0 : kProbeNoToken;
}

int Report(const CheckOptions& options) {
    // The host resolves its settings, log and a relative module path in its working folder.
    if (chdir(options.workDir.c_str()) != 0) {
        std::cerr << "penvault-check: the working folder " << options.workDir
                  << " does not exist yet (the launcher makes it at the first start)\n";
    }
    CheckReport::Options report{options.workDir, options.module, options.knownList};
    Json result = CheckReport::Build(report);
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
        case CheckOptions::Action::Report:
            break;
    }
    return Report(options);
}
