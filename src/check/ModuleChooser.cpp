/*
 * Probes candidate modules one after another and keeps the best by rank, together with a sentence
 * that explains the choice. Choose works against one shared end time and stops early at a module
 * that can sign. ChooseAndLookAtAll starts with the same search and then probes the rest for the
 * report only, without changing the choice. RankOf turns a probe's JSON into a rank, and Why turns
 * the final rank into words.
 */
#include "check/ModuleChooser.h"

#include "check/TokenProbe.h"

namespace {

using Clock = IsolatedProbe::Clock;

std::string SecondsText(std::chrono::seconds time) { return std::to_string(time.count()) + " s"; }

}  // namespace

ModuleChooser::Choice ModuleChooser::Choose(const std::vector<ModuleCandidate>& candidates) {
    Choice choice;
    // A probe stopped at the end may take its grace to die, within the limit all the same.
    const Clock::time_point end = Clock::now() + kSearchTime - IsolatedProbe::kGrace;
    Rank best = Rank::None;
    for (const ModuleCandidate& candidate : candidates) {
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            choice.outOfTime = true;
            break;
        }
        // The probe's deadline is its own limit or the end of the search, whichever comes first.
        // The end is 5.5 s after the start (6 s less 0.5 s of grace). If the first module hangs
        // for 4 s and takes the full grace, the second starts at about 4.5 s and gets 1 s.
        Looked looked{candidate,
                      IsolatedProbe::Run(candidate.path, std::min(end, now + kProbeTime))};
        // A probe that crashed or ran out of time has no report and keeps Rank::None.
        if (looked.outcome.probe) looked.rank = RankOf(*looked.outcome.probe);
        // Relies on the order in which Rank is declared. Being strict, it keeps the earlier of two
        // equal modules, and a module of Rank::None is never chosen.
        if (looked.rank > best) {
            best = looked.rank;
            choice.module = candidate;
        }
        choice.looked.push_back(std::move(looked));
        // No rank is higher, so further probes could not change the choice.
        if (best == Rank::Signs) break;
    }
    // Marks where the launcher's own search ended; ChooseAndLookAtAll goes on from this index.
    choice.reached = choice.looked.size();
    choice.why = Why(choice, best, !candidates.empty());
    return choice;
}

ModuleChooser::Choice ModuleChooser::ChooseAndLookAtAll(
    const std::vector<ModuleCandidate>& candidates) {
    Choice choice = Choose(candidates);
    for (size_t i = choice.reached; i < candidates.size(); ++i) {
        // Here each probe gets its full 4 s and there is no common limit, so the time grows with
        // the number of candidates left.
        Looked looked{candidates[i],
                      IsolatedProbe::Run(candidates[i].path, Clock::now() + kProbeTime)};
        if (looked.outcome.probe) looked.rank = RankOf(*looked.outcome.probe);
        choice.looked.push_back(std::move(looked));
    }
    return choice;
}

// Tests from the best rank down, so the first match is the highest one. A report without "slots"
// or "loads" counts as having no slots and as not loaded.
ModuleChooser::Rank ModuleChooser::RankOf(const Json& probe) {
    if (TokenProbe::HasSigningCertificate(probe)) return Rank::Signs;
    for (const Json& slot : probe.value("slots", Json::array()))
        if (TokenProbe::HoldsToken(slot)) return Rank::SeesToken;
    return probe.value("loads", false) ? Rank::Loads : Rank::None;
}

std::string ModuleChooser::Why(const Choice& choice, Rank rank, bool anyFound) {
    std::string why;
    // The rank is the best of the whole search, so "no module sees a token" speaks for every
    // module probed, not just for the chosen one.
    switch (rank) {
        case Rank::Signs:
            why = "its token holds a certificate to sign with";
            break;
        case Rank::SeesToken:
            why =
                "no token holds a certificate to sign with, and this is the first module that "
                "sees a token";
            break;
        case Rank::Loads:
            why = "no module sees a token, and this is the first that loads";
            break;
        case Rank::None:
            why = anyFound ? "no PKCS#11 module found on this computer loads"
                           : "no PKCS#11 module found on this computer";
            break;
    }
    if (choice.outOfTime)
        why += " (the search stopped after " + SecondsText(kSearchTime) +
               " with the best found by then)";
    return why;
}
