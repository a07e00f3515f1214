#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

// The one thread that calls the token's PKCS#11 module. Jobs run there one after another, in the
// order they were posted, so that no two module calls ever overlap and a slow module (seconds to
// initialise, a smart card signing with a large key, a reader waiting for its keypad) never holds
// up the desktop.
class TokenWorker {
  public:
    // `finished` runs on the worker after each job, to wake whoever waits for it.
    explicit TokenWorker(std::function<void()> finished);
    TokenWorker(const TokenWorker&) = delete;
    TokenWorker& operator=(const TokenWorker&) = delete;
    // Lets the jobs posted so far finish, then ends the thread.
    ~TokenWorker();

    // The job's result, or the exception it threw, arrives through the future.
    template <class R>
    std::shared_future<R> Post(std::function<R()> job) {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        std::shared_future<R> result = task->get_future().share();
        Enqueue([task] { (*task)(); });
        return result;
    }

    // Ends the thread once its jobs are done. False when they are not done within `limit`: the
    // thread is then still inside the module, and only the end of the process can stop it.
    bool Stop(std::chrono::milliseconds limit);

  private:
    void Enqueue(std::function<void()> job);
    void Run();

    std::function<void()> finished_;
    std::mutex mutex_;
    std::condition_variable jobPosted_;
    std::condition_variable jobsDone_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
