#include "mockp11/FaultPlan.h"

namespace pvmock {

FaultPlan::FaultPlan(std::vector<FaultSpec> faults) {
    for (auto& spec : faults) faults_.emplace_back().spec = std::move(spec);
}

std::optional<CK_RV> FaultPlan::Fire(const std::string& fn) {
    for (auto& fault : faults_) {
        const bool exhausted = fault.spec.times != 0 && fault.fired >= fault.spec.times;
        if (fault.spec.fn == fn && fault.succeeded >= fault.spec.after && !exhausted) {
            ++fault.fired;
            return fault.spec.rv;
        }
    }
    return std::nullopt;
}

void FaultPlan::Ran(const std::string& fn, CK_RV rv) {
    if (rv != CKR_OK) return;
    for (auto& fault : faults_) {
        if (fault.spec.fn == fn) ++fault.succeeded;
    }
}

}  // namespace pvmock
