#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/Json.h"

// A TokenProbe of one module in a child process of its own, so that a module that crashes,
// hangs or ignores SIGTERM costs only its own try: the child is stopped when the deadline
// passes, with SIGTERM and then SIGKILL, and it dies with the process that started it.
class IsolatedProbe {
  public:
    using Clock = std::chrono::steady_clock;
    // How long a stopped child may take to end before it is killed.
    static constexpr std::chrono::milliseconds kGrace{500};

    struct Outcome {
        // The probe's report (see TokenProbe), when the child finished it.
        std::optional<Json> probe;
        // Why there is none.
        std::string failure;
    };

    static Outcome Run(const std::string& path, Clock::time_point deadline);

  private:
    [[noreturn]] static void Child(const std::string& path, int out);
    static Outcome Collect(pid_t child, int in, Clock::time_point deadline);
    static void Stop(pid_t child);
    static std::string Ended(int status);
};
