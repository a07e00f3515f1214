#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "check/IsolatedProbe.h"
#include "check/ModuleDiscovery.h"
#include "platform/Json.h"

// The launcher's choice of PKCS#11 module among those found (ModuleDiscovery), in their order:
// the first whose token holds a certificate to sign with, else the first that sees a token,
// else the first that loads. Each is probed in a process of its own with a time-out, and the
// whole search has one limit, after which the best found so far is chosen: a browser waits
// for the host while the launcher looks.
class ModuleChooser {
  public:
    static constexpr std::chrono::seconds kProbeTime{4};
    static constexpr std::chrono::seconds kSearchTime{6};

    enum class Rank { None, Loads, SeesToken, Signs };

    struct Looked {
        ModuleCandidate candidate;
        IsolatedProbe::Outcome outcome;
        Rank rank = Rank::None;
    };

    struct Choice {
        std::optional<ModuleCandidate> module;
        std::string why;
        // Every candidate looked at, in order; the first `reached` are the launcher's.
        std::vector<Looked> looked;
        size_t reached = 0;
        bool outOfTime = false;
    };

    // As the launcher chooses: it stops at the first module that signs.
    static Choice Choose(const std::vector<ModuleCandidate>& candidates);
    // The same choice, then a look at each candidate that the search did not reach.
    static Choice ChooseAndLookAtAll(const std::vector<ModuleCandidate>& candidates);

    static Rank RankOf(const Json& probe);

  private:
    static std::string Why(const Choice& choice, Rank rank, bool anyFound);
};
