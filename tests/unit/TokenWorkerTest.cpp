#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "token/TokenWorker.h"

namespace {

constexpr std::chrono::milliseconds kAMoment{5};
constexpr std::chrono::seconds kLongEnough{20};

// The module is called from one thread, never the caller's, in the order of the requests; what a
// job throws reaches the one who waits for it, and the worker goes on with the next.
TEST(TokenWorker, RunsJobsInOrderOnOneThreadAndPassesOnWhatTheyThrow) {
    int finished = 0;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    {
        TokenWorker worker([&finished] { ++finished; });
        std::vector<std::shared_future<int>> results;
        for (int i = 0; i < 3; ++i)
            results.push_back(worker.Post<int>([i, &order, &threads] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
                if (i == 1) throw std::runtime_error("the module failed");
                return i * 10;
            }));
        EXPECT_EQ(results[0].get(), 0);
        EXPECT_THROW(results[1].get(), std::runtime_error);
        EXPECT_EQ(results[2].get(), 20);
        ASSERT_TRUE(worker.Stop(kLongEnough));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], threads[0]);
    EXPECT_EQ(threads[2], threads[0]);
    EXPECT_EQ(finished, 3);
}

// A module that does not come back cannot be stopped: Stop says so within its limit instead of
// waiting with it, and succeeds once the job has ended.
TEST(TokenWorker, StopGivesUpOnAJobThatDoesNotEnd) {
    TokenWorker worker([] {});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_future<int> result = worker.Post<int>([released] {
        released.wait();
        return 7;
    });
    EXPECT_FALSE(worker.Stop(kAMoment)) << "the job is still running";
    release.set_value();
    EXPECT_TRUE(worker.Stop(kLongEnough));
    EXPECT_EQ(result.get(), 7);
}

}  // namespace
