#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "token/TokenWorker.h"

namespace {

constexpr std::chrono::milliseconds kAMoment{5};
constexpr std::chrono::seconds kLongEnough{20};

// The desktop's first wait for a call: bounded while the job still runs, and over once the
// worker is done with it, its result waiting.
TEST(TokenWorker, WaitIdleEndsOnceTheWorkerIsDone) {
    TokenWorker worker([] {});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_future<int> result = worker.Post<int>([released] {
        released.wait();
        return 7;
    });
    EXPECT_FALSE(worker.WaitIdle(kAMoment)) << "the job is still running";
    release.set_value();
    ASSERT_TRUE(worker.WaitIdle(kLongEnough));
    EXPECT_FALSE(worker.Busy());
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
}

TEST(TokenWorker, WaitIdleWithNothingPostedEndsAtOnce) {
    TokenWorker worker([] {});
    EXPECT_TRUE(worker.WaitIdle(std::chrono::milliseconds(0)));
}

}  // namespace
