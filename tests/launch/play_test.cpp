// The play command end to end through qv-invoke with fake runners, and once under the real wine.
#include "launch/play.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/recording_handle.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

TEST(PlayRules, CloseDelayAndNation) {
    struct Case {
        const char* reply;
        std::int64_t delay;
    };
    const Case cases[] = {
        {R"({"close_delay_s":12})", 12},
        {R"({"close_delay_s":-3})", -3},
        {R"({"close_delay_s":2.5})", 6},
        {R"({"close_delay_s":"9"})", 6},
        {R"({"ok":false,"error":"x"})", 6},
        {R"([1])", 6},
        {R"({"close_delay_s":18446744073709551615})", 6},
    };
    for (const Case& c : cases) EXPECT_EQ(launch::close_delay_from(util::Json::parse(c.reply)), c.delay) << c.reply;
    EXPECT_EQ(launch::nation_of("  Water "), "Water");
    EXPECT_EQ(launch::nation_of("FIRE"), "Fire");
    EXPECT_EQ(launch::nation_of("spirit"), "");
    EXPECT_EQ(launch::nation_of(""), "");
}

// A machine with a clone, a fake runner first on PATH, and a private HOME.
class PlayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        bin = tmp / "bin";
        data = tmp / "data";
        game = data / "QuellmoorVantor" / "game";
        fs::create_directories(bin);
        write_file(game / "OrvaneMP.exe", "MZ");
        fs::create_directories(game / "BuildingBlocks");
        env = {{"HOME", (tmp / "home").string()},
               {"XDG_DATA_HOME", data.string()},
               {"XDG_CONFIG_HOME", (tmp / "config").string()},
               {"PATH", bin.string() + ":/usr/bin:/bin"},
               {"ORVANE_GAMESCOPE", ""}};
    }

    // The fake records what it got, starts a short-lived "game" process and exits at once.
    void fake_runner(const std::string& name) {
        write_file(
            bin / name,
            "#!/bin/bash\n"
            "{ echo \"argv=$*\"; echo \"cwd=$(pwd)\"; env | grep -E '^(ORVANE_|WINEPREFIX|GAMEID)' | sort; } > " +
                (tmp / (name + ".rec")).string() +
                "\n"
                "(exec -a OrvaneMP-fake-game sleep 2) &\n"
                "exit 0\n");
        ::chmod((bin / name).c_str(), 0755);
    }

    testing_support::RunResult play(const std::string& args) {
        return run_program({testing_support::qv_invoke_path().string(), "play", args}, env, 120);
    }

    testing_support::TempDir tmp;
    fs::path bin, data, game;
    std::map<std::string, std::string> env;
};

constexpr const char* kSettings =
    R"({"host":"127.0.0.1:1","room":" r1 ","queue":4,"fullscreen":true,"width":1280,"height":960,)"
    R"("skip_menu":true,"instant_queue":false})";

TEST_F(PlayFixture, FakeWineSessionWritesFilesAndRestoresTheWindow) {
    fake_runner("wine");
    write_file(game / "BuildingBlocks" / "zz_quickmatch.authfail", "");
    auto r = play(std::string(R"({"settings":)") + kSettings +
                  R"(,"windowed":false,"username":" ana ","ticket":"T-SECRET-1","element":" Water ","party":"p"})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(util::Json::parse(r.out), util::Json::parse(R"({"authfail":true,"waited":true})"));
    EXPECT_EQ(r.out, "{\"authfail\":true,\"waited\":true}\n");

    std::string rec = read_file(tmp / "wine.rec");
    EXPECT_NE(rec.find("argv=" + (game / "OrvaneMP.exe").string()), std::string::npos) << rec;
    EXPECT_NE(rec.find("cwd=" + game.string()), std::string::npos) << rec;
    EXPECT_NE(rec.find("ORVANE_AUTO_LOGIN=1\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("ORVANE_SKIP_MENUS=0\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("ORVANE_FULLSCREEN=1\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("ORVANE_CLOSE_DELAY=6\n"), std::string::npos) << rec;
    EXPECT_EQ(rec.find("T-SECRET-1"), std::string::npos) << "the ticket reached argv or the environment";

    // Window operations in order: minimise after the start, then un-minimise, show, focus.
    auto pos = [&](const char* s) { return r.err.find(s); };
    ASSERT_NE(pos("host window_minimize"), std::string::npos) << r.err;
    EXPECT_LT(pos("host window_minimize"), pos("host window_unminimize"));
    EXPECT_LT(pos("host window_unminimize"), pos("host window_show"));
    EXPECT_LT(pos("host window_show"), pos("host window_focus"));

    EXPECT_FALSE(fs::exists(game / "BuildingBlocks" / "zz_quickmatch.authfail"));
    EXPECT_EQ(read_file(data / "QuellmoorVantor" / "account.state"), "ana");
    EXPECT_NE(read_file(game / "Config.ini").find("FullScreen=FALSE"), std::string::npos);
    std::string log = read_file(data / "QuellmoorVantor" / "launcher.log");
    EXPECT_EQ(log.find("T-SECRET-1"), std::string::npos) << "the ticket reached the log";
    EXPECT_NE(log.find("play: spawn_game ok"), std::string::npos) << log;
}

TEST_F(PlayFixture, MissingRunnerRejectsAndStartsNothing) {
    env["PATH"] = bin.string();
    auto r = play(std::string(R"({"settings":)") + kSettings + R"(,"windowed":true,"username":null})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("launch via wine (" + (game / "OrvaneMP.exe").string() + "): "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("host window_minimize"), std::string::npos);
}

TEST_F(PlayFixture, NoGameFolder) {
    fs::remove_all(game);
    auto r = play(std::string(R"({"settings":)") + kSettings + R"(,"windowed":true})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("game folder not found"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A second play while one runs is refused at once; the running one ends normally and clears the flag.
TEST(PlayInFlight, SecondLaunchIsRefusedAndTheFlagClears) {
    testing_support::TempDir tmp;
    testing_support::EnvGuard env;
    env.set("LOCALAPPDATA", tmp.path().string());
    env.set("APPDATA", (tmp / "cfg").string());
    write_file(tmp / "QuellmoorVantor" / "game" / "OrvaneMP.exe", "MZ");

    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool release = false;
    launch::PlayPorts ports;
    ports.session.now = [] { return std::chrono::steady_clock::time_point{}; };
    ports.session.sleep = [](std::chrono::milliseconds) {};
    ports.session.game_running = [] { return false; };
    ports.session.wait = [&](const launch::Child&) {
        std::unique_lock lock(m);
        started = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    };
    // The fake clock never advances, so let the 30 s grace end through the scan count instead.
    int scans = 0;
    ports.session.game_running = [&] { return false; };
    auto now = std::chrono::steady_clock::time_point{};
    ports.session.now = [&] { return now; };
    ports.session.sleep = [&](std::chrono::milliseconds d) {
        now += d;
        ++scans;
    };
    ports.spawn = [](const launch::SpawnRequest&) -> util::Result<std::optional<launch::Child>> {
        return std::optional<launch::Child>{launch::Child{1}};
    };
    ports.client_config = [](const std::string&) { return util::Json{{"close_delay_s", 3}}; };

    launch::PlayArgs args;
    args.settings = *game_config::settings_from_json(
        util::Json::parse(R"({"host":"h","room":"","queue":4,"fullscreen":false,"width":800,"height":600})"));
    app::RecordingHandle h1;
    app::RecordingHandle h2;
    util::Result<launch::PlayOut> first = util::fail("not run");
    std::thread t([&] { first = launch::play(h1, args, ports); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return started; }));
    }
    auto second = launch::play(h2, args, ports);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the game is already launching or running");
    EXPECT_TRUE(launch::PLAY_IN_FLIGHT.load());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    t.join();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->waited);
    EXPECT_FALSE(launch::PLAY_IN_FLIGHT.load());
    EXPECT_GT(scans, 0);
}

}  // namespace

namespace {

// The whole session under Debian's wine: the stand-in game reads the hook file, leaves the marker and is
// followed to its end.
TEST_F(PlayFixture, RealWineSession) {
    fs::path fake_game = fs::path(QV_BINARY_DIR) / "tests" / "fake_game" / "OrvaneMP.exe";
    ASSERT_TRUE(fs::exists(fake_game)) << "the stand-in game was not built (mingw-w64 missing?)";
    ASSERT_EQ(::access("/usr/bin/wine", X_OK), 0) << "wine is not installed";
    fs::copy_file(fake_game, game / "OrvaneMP.exe", fs::copy_options::overwrite_existing);
    env["PATH"] = "/usr/bin:/bin";
    env["WINEDEBUG"] = "-all";
    env["WINEPREFIX"] = (tmp / "home" / ".wine").string();
    env.erase("DISPLAY");
    env["DISPLAY"] = "";
    fs::create_directories(tmp / "home");
    auto r = run_program({testing_support::qv_invoke_path().string(), "play",
                          std::string(R"({"settings":)") + kSettings +
                              R"(,"windowed":true,"username":"ana","ticket":"T-1","element":"fire"})"},
                         env, 240);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"authfail\":true,\"waited\":true}\n") << r.err;
    std::string seen = read_file(game / "BuildingBlocks" / "seen.txt");
    EXPECT_NE(seen.find("[room]"), std::string::npos) << seen;
    EXPECT_NE(seen.find("env skip=0 auto=1 delay=6"), std::string::npos) << seen;
    EXPECT_FALSE(fs::exists(game / "BuildingBlocks" / "zz_quickmatch.authfail"));
    // wineserver lingers for a few seconds after the last client; stop it so nothing outlives the test.
    run_program({"wineserver", "-k"}, env, 30);
}

}  // namespace

namespace {

// The close delay comes from the gateway's client configuration and reaches the game's environment.
TEST_F(PlayFixture, CloseDelayFromTheGateway) {
    testing_support::FakeHttpServer gateway;
    gateway.route("GET", "/launcher/client-config",
                  testing_support::FakeReply::json(R"({"close_delay_s":12,"motd":"x"})"));
    fake_runner("wine");
    std::string settings = std::string(kSettings);
    settings.replace(settings.find("127.0.0.1:1"), 11, gateway.host());
    auto r = play(R"({"settings":)" + settings + R"(,"windowed":true})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(tmp / "wine.rec").find("ORVANE_CLOSE_DELAY=12\n"), std::string::npos);
    auto reqs = gateway.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/launcher/client-config");
    for (const auto& h : reqs.back().header_lines) EXPECT_NE(h.rfind("Authorization", 0), 0u) << h;
}

}  // namespace
