// The hashing pool's size: one worker per file to hash, never more than the cores the launcher may run on, so a
// verification of many thousand files starts a handful of threads, not one per file.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "content/hashing.hpp"

namespace {

// Runs the case on two of the cores this process may use, and gives the others back afterwards.
class TwoCores : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::sched_getaffinity(0, sizeof saved_, &saved_), 0);
        if (CPU_COUNT(&saved_) < 2) GTEST_SKIP() << "fewer than two cores to run on";
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
        pinned_ = true;
    }
    void TearDown() override {
        if (pinned_) {
            EXPECT_EQ(::sched_setaffinity(0, sizeof saved_, &saved_), 0);
        }
    }

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

TEST_F(TwoCores, WorkersAreOnePerJobUpToTheCores) {
    const struct {
        std::size_t jobs;
        unsigned workers;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {10000, 2}};
    for (const auto& c : cases) EXPECT_EQ(content::worker_count(c.jobs), c.workers) << c.jobs << " jobs";
}

// Every index is run once, by no more threads than the cores.
TEST_F(TwoCores, ParallelForRunsEachIndexOnceOnThatManyThreads) {
    constexpr std::size_t kJobs = 500;
    std::mutex m;
    std::set<std::thread::id> threads;
    std::multiset<std::size_t> done;
    content::parallel_for(kJobs, [&](std::size_t i) {
        const std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
        done.insert(i);
    });
    EXPECT_LE(threads.size(), 2U);
    ASSERT_EQ(done.size(), kJobs);
    for (std::size_t i = 0; i < kJobs; ++i) EXPECT_EQ(done.count(i), 1U) << i;
}

}  // namespace
