#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Tells a job on the token worker, from the desktop's thread, to give up; the job waits between
// two looks at the token on it, so that it ends the moment it is told.
class StopSignal {
  public:
    void Stop();
    bool Stopped() const;
    // Waits `pause`, or until Stop if that comes first; true when stopped.
    bool WaitFor(std::chrono::milliseconds pause);

  private:
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
};
