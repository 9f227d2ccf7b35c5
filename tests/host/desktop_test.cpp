// The private desktop's scenario runner: what a scenario printed reaches the test that ran it, also when the
// scenario is killed at its time limit.
#include "desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

TEST(HostDesktop, AScenarioKilledAtItsLimitStillShowsWhatItPrinted) {
    const hosttest::Desktop desktop(640, 480, false);
    const auto o = desktop.run_scenario("PrintsThenHangs", 3);
    EXPECT_EQ(o.status, -2) << o.output;
    EXPECT_NE(o.output.find("hang: the first step is done\n"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("[scenario killed at its limit of 3 s]"), std::string::npos) << o.output;
}

TEST(HostScenario, DISABLED_PrintsThenHangs) {
    std::printf("hang: the first step is done\n");
    // Far past the runner's limit for it, and bounded all the same.
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace
