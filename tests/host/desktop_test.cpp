// The private desktop's scenario runner: what a scenario printed reaches the test that ran it, also when the
// scenario is killed at its time limit; and a scenario's process ends cleanly with work of the page still going.
#include "desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "gw/request.hpp"
#include "lib/runtime.hpp"
#include "support/fake_gateway.hpp"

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

// A window torn down while the page is signed in leaves its polls in gateway requests on the pool: the scenario
// has passed, and its process must still end without a fault.
TEST(HostDesktop, AScenarioEndsCleanlyWithJobsStillInGatewayRequests) {
    const hosttest::Desktop desktop(640, 480, false);
    hosttest::expect_scenario_passes(desktop, "EndsWithJobsInGatewayRequests");
}

// The jobs keep asking, https first against the fake's plain port, so some job is always inside the TLS library
// when the scenario is over.
TEST(HostScenario, DISABLED_EndsWithJobsInGatewayRequests) {
    static testing_support::FakeGateway gw;  // asked until the process ends
    for (int i = 0; i < 4; ++i) {
        lib::run_blocking(
            [host = gw.host()] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (std::chrono::steady_clock::now() < until) {
                    (void)gw::gw_json(host, "GET", "/status", std::nullopt, nullptr);
                }
            },
            {});
    }
    EXPECT_TRUE(gw.wait_for_requests(8, std::chrono::seconds(30)));
}

}  // namespace
