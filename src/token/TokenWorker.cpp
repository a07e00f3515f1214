/*
 * Runs posted jobs one at a time on its own thread. Enqueue and Run share the queue and flags
 * under one mutex; jobPosted_ wakes the worker, and jobsDone_ wakes Stop.
 */
#include "token/TokenWorker.h"

// thread_ is declared last, so the mutex, queue and flags that Run uses exist before it starts.
TokenWorker::TokenWorker(std::function<void()> finished)
    : finished_(std::move(finished)), thread_([this] { Run(); }) {}

TokenWorker::~TokenWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    jobPosted_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void TokenWorker::Enqueue(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    jobPosted_.notify_one();
}

bool TokenWorker::Stop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    jobPosted_.notify_one();
    // running_ is checked too, as a job being run has already left the queue.
    if (!jobsDone_.wait_for(lock, limit, [this] { return !running_ && jobs_.empty(); }))
        return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
}

void TokenWorker::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        jobPosted_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // An empty queue here means stopping_ is set; jobs still queued are run first.
        if (jobs_.empty()) break;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        lock.unlock();
        job();
        // The job's captures (a request's texts, say) go before the waiter is woken.
        job = nullptr;
        lock.lock();
        running_ = false;
        if (jobs_.empty()) jobsDone_.notify_all();
        lock.unlock();
        // Called without the mutex, so that it may post a job.
        finished_();
        lock.lock();
    }
    jobsDone_.notify_all();
}
