// Lanes of the job runtime: a second job queued while the first runs waits for it, a job that throws does not
// stop its lane, a drained lane takes new jobs, and lanes do not wait for each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// Waits for `f` at most `limit`; true when it was set.
bool arrives(std::future<void>& f, std::chrono::milliseconds limit = 20s) {
    return f.wait_for(limit) == std::future_status::ready;
}

TEST(Lanes, ASecondJobQueuedWhileTheFirstRunsWaitsForIt) {
    const std::string lane = "lanes-test-wait";
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_done{false};
    std::atomic<bool> second_saw_first_done{false};
    std::promise<void> second;
    std::future<void> second_ran = second.get_future();

    lib::run_in_order(lane,
                      [&] {
                          started.set_value();
                          released.wait();
                          first_done = true;
                      },
                      {});
    std::future<void> first_started = started.get_future();
    ASSERT_TRUE(arrives(first_started)) << "the first job never started";
    lib::run_in_order(lane,
                      [&] {
                          second_saw_first_done = first_done.load();
                          second.set_value();
                      },
                      {});
    // A job that ran beside the first would have run by now: the pool has threads to spare.
    EXPECT_FALSE(arrives(second_ran, 300ms)) << "the second job ran while the first was still running";

    // Meanwhile another lane is not held up by this one.
    std::promise<void> other;
    std::future<void> other_ran = other.get_future();
    lib::run_in_order("lanes-test-other", [&] { other.set_value(); }, {});
    EXPECT_TRUE(arrives(other_ran)) << "a job of another lane waited for this lane";

    release.set_value();
    ASSERT_TRUE(arrives(second_ran)) << "the second job never ran";
    EXPECT_TRUE(second_saw_first_done) << "the second job started before the first ended";
}

TEST(Lanes, AJobThatThrowsLeavesItsLaneRunningAndADrainedLaneTakesNewJobs) {
    const std::string lane = "lanes-test-throw";
    lib::run_in_order(lane, [] { throw std::runtime_error("job failed"); }, {});
    std::promise<void> after;
    std::future<void> after_ran = after.get_future();
    lib::run_in_order(lane, [&] { after.set_value(); }, {});
    ASSERT_TRUE(arrives(after_ran)) << "the job after a throwing one never ran";

    // Rounds queued one after another each run, each after the lane's thread has had time to see the lane empty
    // and leave it (a job queued before that is taken by the same thread, which proves nothing).
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(50ms);
        std::promise<void> again;
        std::future<void> again_ran = again.get_future();
        lib::run_in_order(lane, [&] { again.set_value(); }, {});
        ASSERT_TRUE(arrives(again_ran)) << "round " << round << " never ran";
    }
}

}  // namespace
