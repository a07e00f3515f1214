/*
 * Decides whether a configured failure replaces a call: Fire is asked before the call and, if
 * nothing fires, Ran learns its result.
 */
#include "mockp11/FaultPlan.h"

namespace pvmock {

FaultPlan::FaultPlan(std::vector<FaultConfig> faults) {
    for (auto& rule : faults) faults_.emplace_back().rule = std::move(rule);
}

std::optional<CK_RV> FaultPlan::Fire(const std::string& fn) {
    for (auto& fault : faults_) {
        const bool exhausted = fault.rule.times != 0 && fault.fired >= fault.rule.times;
        // With after 2 and times 1, two successes pass, the third call fails, the fourth runs. The
        // first matching rule wins.
        if (fault.rule.fn == fn && fault.succeeded >= fault.rule.after && !exhausted) {
            ++fault.fired;
            return fault.rule.rv;
        }
    }
    return std::nullopt;
}

void FaultPlan::Ran(const std::string& fn, CK_RV rv) {
    if (rv != CKR_OK) return;
    for (auto& fault : faults_) {
        if (fault.rule.fn == fn) ++fault.succeeded;
    }
}

}  // namespace pvmock
