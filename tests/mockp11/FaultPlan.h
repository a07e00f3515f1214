#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>
#include <vector>

#include "mockp11/MockConfig.h"

namespace pvmock {

// Injected failures. A fault lets `after` successful calls of its function through, then makes
// the next calls return its code instead, `times` times (0: for ever). A faulted call has no
// effect on the module's state.
class FaultPlan {
  public:
    explicit FaultPlan(std::vector<FaultConfig> faults = {});

    // The code to return instead of running fn, when a fault fires now.
    std::optional<CK_RV> Fire(const std::string& fn);
    // The outcome of a call that ran; only successes count towards `after`.
    void Ran(const std::string& fn, CK_RV rv);

  private:
    struct Fault {
        FaultConfig rule;
        CK_ULONG succeeded = 0;
        CK_ULONG fired = 0;
    };

    std::vector<Fault> faults_;
};

}  // namespace pvmock
