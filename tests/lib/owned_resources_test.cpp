// What the core holds while it works is let go of when it is done: hundreds of gateway requests, command dispatches,
// syncs and verifications leave no more descriptors open and no more threads running than one of them did.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/content_commands.hpp"
#include "app/recording_handle.hpp"
#include "content/sync.hpp"
#include "gw/request.hpp"
#include "support/clone_home.hpp"
#include "support/content_server.hpp"
#include "support/fake_gateway.hpp"
#include "support/held.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using content_testing::CloneHome;
using testing_support::FakeGateway;
using testing_support::FakeReply;
using testing_support::live_threads;
using testing_support::open_fds;
using testing_support::settles_to;

// What may be left after the rounds beyond what the first round left: a connection the pool keeps for the next
// request, an idle pool thread or two, a server thread still seeing its client hang up.
constexpr std::size_t kSlack = 4;

// Runs `once` a first time (the pool's first threads, the TLS library, the log file come with it), then `rounds`
// times more, and fails when descriptors or threads were left open or alive beyond the first round's.
void expect_nothing_more_held(const char* what, int rounds, const std::function<void()>& once) {
    once();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first round's connections end
    const std::size_t fds = open_fds();
    const std::size_t threads = live_threads();
    for (int i = 0; i < rounds && !testing::Test::HasFatalFailure(); ++i) once();
    const std::size_t fds_after = settles_to(open_fds, fds + kSlack);
    const std::size_t threads_after = settles_to(live_threads, threads + kSlack);
    EXPECT_LE(fds_after, fds + kSlack) << what << ": descriptors open before " << fds << ", after " << fds_after;
    EXPECT_LE(threads_after, threads + kSlack)
        << what << ": threads running before " << threads << ", after " << threads_after;
    std::printf("%s, %d rounds: descriptors %zu -> %zu, threads %zu -> %zu\n", what, rounds, fds, fds_after, threads,
                threads_after);
}

TEST(OwnedResources, GatewayRequestsLeaveNoDescriptorOrThreadBehind) {
    FakeGateway gw;
    gw.route("GET", "/gone", FakeReply::json(R"({"ok":false})", 404));
    gw.route("GET", "/bad", FakeReply::text("not json"));
    FakeReply cut = FakeReply::json(R"({"ok":true})");
    cut.filler = gw::kMaxReplyBytes;
    gw.route("GET", "/long", cut);
    // Every way a request ends: an answer, an error status, a body that is no JSON, and in every tenth round a
    // body past the cap (16 MiB to send each time).
    int round = 0;
    expect_nothing_more_held("gateway requests", 100, [&] {
        EXPECT_EQ(gw::gw_json(gw.host(), "POST", "/ok", "token", util::Json{{"a", 1}})["ok"], true);
        EXPECT_EQ(gw::gw_json(gw.host(), "GET", "/gone", std::nullopt, util::Json::object())["ok"], false);
        EXPECT_EQ(gw::gw_json(gw.host(), "GET", "/bad", std::nullopt, util::Json::object())["error"], "bad response");
        if (round++ % 10 != 0) return;
        EXPECT_EQ(gw::gw_json(gw.host(), "GET", "/long", std::nullopt, util::Json::object())["error"], "bad response");
    });
}

TEST(OwnedResources, CommandDispatchesLeaveNoDescriptorOrThreadBehind) {
    CloneHome home;
    FakeGateway gw;
    const util::Json with_token = {{"host", gw.host()}, {"token", "t"}};
    // Main-thread and pool commands, a rejected name and rejected arguments, each through the registry.
    expect_nothing_more_held("command dispatches", 60, [&] {
        EXPECT_TRUE(testing_support::run_command("friends_list", with_token).resolved);
        EXPECT_TRUE(testing_support::run_command("leaderboard", {{"host", gw.host()}}).resolved);
        EXPECT_TRUE(testing_support::run_command("load", util::Json::object()).resolved);
        EXPECT_TRUE(testing_support::run_command("menu_init", util::Json::object()).resolved);
        EXPECT_TRUE(testing_support::run_command("locate", util::Json::object()).resolved);
        EXPECT_FALSE(testing_support::run_command("news", util::Json::object()).resolved);
        EXPECT_FALSE(testing_support::run_command("friends_list", util::Json::object()).resolved);
    });
}

TEST(OwnedResources, SyncsAndVerificationsLeaveNoDescriptorOrThreadBehind) {
    CloneHome home;
    testing_support::ContentServer srv;
    for (int i = 0; i < 6; ++i) srv.add_file("Data/pack" + std::to_string(i) + ".bin", std::string(70000 + i, 'p'));
    // A file whose body never matches its digest: downloaded, refused and removed again in every round.
    srv.list_only("Data/wrong.bin", content_testing::sha("the listed body"));
    srv.serve_body("Data/wrong.bin", "another body");
    ASSERT_TRUE(content::run_sync(srv.host(), {}).ok);
    // Each sync downloads two files again and hashes the others; each verification hashes them all.
    expect_nothing_more_held("syncs and verifications", 60, [&] {
        fs::remove(home.game() / "Data/pack0.bin");
        const content::SyncOut out = content::run_sync(srv.host(), {});
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.updated, std::vector<std::string>{"Data/pack0.bin"});
        EXPECT_EQ(out.failed, std::vector<std::string>{"Data/wrong.bin"});
        const content::VerifyReport report = app::verify_install_cmd(srv.host(), true);
        EXPECT_GE(report.checked, 7U) << report.error.value_or("");
    });
}

}  // namespace
