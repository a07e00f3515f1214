/*
 * One flag under a mutex, set by Stop and not reset here, so a WaitFor begun after Stop returns
 * true at once.
 */
#include "token/StopSignal.h"

void StopSignal::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    stopped_.notify_all();
}

bool StopSignal::Stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

bool StopSignal::WaitFor(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    return stopped_.wait_for(lock, pause, [this] { return stop_; });
}
