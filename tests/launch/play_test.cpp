// The play job on fake ports (clock, process table, runner), the command through qv-invoke where it stops
// before any session, and the two whole sessions: a fake wine and Debian's real wine.
#include "launch/play.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "app/recording_handle.hpp"
#include "launch/client_config.hpp"
#include "support/clone_home.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/texture_sets.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

constexpr const char* kSettings =
    R"({"host":"127.0.0.1:1","room":" r1 ","queue":4,"fullscreen":true,"width":1280,"height":960,)"
    R"("skip_menu":true,"instant_queue":false})";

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

TEST(PlayRules, AnswerKeepsItsFieldOrder) {
    util::OJson j = launch::PlayOut{true, true};
    EXPECT_EQ(util::dump(j), R"({"authfail":true,"waited":true})");
}

launch::PlayArgs handed_over_args() {
    launch::PlayArgs a;
    a.settings = *game_config::settings_from_json(util::Json::parse(kSettings));
    a.username = " ana ";
    a.ticket = "T-SECRET-1";
    a.element = " Water ";
    a.party = "p";
    return a;
}

// A clone in a private home, and the play job's ports on a fake clock, a scripted process table and a
// runner that starts nothing.
class PlayJob : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(home_.game() / "BuildingBlocks"); }

    launch::PlayPorts ports() {
        launch::PlayPorts p;
        p.session.now = [this] { return Clock::time_point{} + elapsed_; };
        p.session.sleep = [this](std::chrono::milliseconds d) { elapsed_ += d; };
        p.session.game_running = [this] {
            ++scans_;
            EXPECT_LT(scans_, 100000) << "unbounded scanning";
            return appear_ && elapsed_ >= *appear_ && elapsed_ < gone_ && scans_ < 100000;
        };
        p.session.wait = [this](const launch::Child&) {
            lines_at_wait_ = handle_.lines();
            elapsed_at_wait_ = elapsed_;
            if (fails_at_) {
                elapsed_ = std::max(elapsed_, *fails_at_);
                return launch::RunnerExit{1 << 8};
            }
            elapsed_ += child_runs_;
            return launch::RunnerExit{};
        };
        p.session.await = [this](const launch::Child&,
                                 std::chrono::milliseconds d) -> std::optional<launch::RunnerExit> {
            if (fails_at_ && elapsed_ + d >= *fails_at_) {
                elapsed_ = std::max(elapsed_, *fails_at_);
                return launch::RunnerExit{1 << 8};
            }
            elapsed_ += d;
            return std::nullopt;
        };
        p.session.release = [](const launch::Child&) {};
        p.spawn = [this](const launch::SpawnRequest& r) -> util::Result<launch::Started> {
            spawned_.push_back(r);
            return launch::Started{launch::Child{1, nullptr}, direct_child_};
        };
        p.client_config = [this](const std::string& host) {
            config_hosts_.push_back(host);
            return util::Json::parse(R"({"ok":false,"error":"Couldn't reach the server."})");
        };
        return p;
    }

    [[nodiscard]] fs::path marker() const { return home_.game() / "BuildingBlocks" / "zz_quickmatch.authfail"; }

    content_testing::CloneHome home_;
    app::RecordingHandle handle_;
    // The fake session: the runner runs `child_runs`; the game is in the process table over [appear, gone).
    bool direct_child_ = true;
    // When set, the runner exits with status 1 at this elapsed time.
    std::optional<Clock::duration> fails_at_;
    Clock::duration elapsed_{};
    Clock::duration child_runs_ = 3s;
    std::optional<Clock::duration> appear_ = 0s;
    Clock::duration gone_ = 10min;
    int scans_ = 0;
    std::vector<launch::SpawnRequest> spawned_;
    std::vector<std::string> config_hosts_;
    std::vector<std::string> lines_at_wait_;
    Clock::duration elapsed_at_wait_{};
};

TEST_F(PlayJob, HandsOverWritesTheFilesAndRestoresTheWindowAfterTheSession) {
    write_file(marker(), "");
    auto out = launch::play(handle_, handed_over_args(), ports());
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->authfail);
    EXPECT_TRUE(out->waited);

    ASSERT_EQ(spawned_.size(), 1U);
    const launch::SpawnRequest& r = spawned_[0];
    EXPECT_EQ(r.game_dir, home_.game());
    EXPECT_EQ(r.exe, home_.game() / "OrvaneMP.exe");
    EXPECT_TRUE(r.auto_login);
    EXPECT_FALSE(r.skip_menus);
    EXPECT_TRUE(r.fullscreen);
    EXPECT_FALSE(r.gamescope);
    EXPECT_FALSE(r.proton);
    EXPECT_EQ(r.width, 1280U);
    EXPECT_EQ(r.height, 960U);
    EXPECT_EQ(r.close_delay, 6) << "a gateway that does not answer leaves the default delay";
    EXPECT_EQ(config_hosts_, std::vector<std::string>{"127.0.0.1:1"});

    // Minimised once the start delay has passed and before the session is followed; restored after its end.
    EXPECT_EQ(lines_at_wait_, std::vector<std::string>{"host window_minimize"});
    EXPECT_EQ(elapsed_at_wait_, Clock::duration(1500ms));
    EXPECT_EQ(handle_.lines(), (std::vector<std::string>{"host window_minimize", "host window_unminimize",
                                                         "host window_show", "host window_focus"}));
    EXPECT_GE(elapsed_, 10min) << "the job returned before the game left the process table";

    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(read_file(home_.data() / "account.state"), "ana");
    EXPECT_NE(read_file(home_.game() / "Config.ini").find("FullScreen=FALSE"), std::string::npos);
    std::string log = home_.log();
    EXPECT_EQ(log.find("T-SECRET-1"), std::string::npos) << "the ticket reached the log";
    EXPECT_NE(log.find("play: spawn_game ok"), std::string::npos) << log;
    EXPECT_NE(log.find("play: auth-fail marker \u2014 the game session's ticket was rejected"), std::string::npos);
}

// The auth-fail marker only counts for a session that was followed to its end.
TEST_F(PlayJob, TheSessionOutcomeDecidesWhetherTheMarkerCounts) {
    // The fields follow the table's columns, not the layout that packs them best.
    struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
        const char* name;
        bool direct_child;
        std::optional<Clock::duration> appear;
        bool waited;
    };
    const Case cases[] = {
        {"wine child, game runs on after the wrapper", true, 0s, true},
        {"wine child was the game", true, std::nullopt, true},
        {"gamescope, game appears late", false, 12s, true},
        {"gamescope, game never appears", false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(marker(), "");
        direct_child_ = c.direct_child;
        appear_ = c.appear;
        elapsed_ = {};
        scans_ = 0;
        app::RecordingHandle h;
        auto out = launch::play(h, handed_over_args(), ports());
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->waited, c.waited);
        EXPECT_EQ(out->authfail, c.waited);
        EXPECT_EQ(fs::exists(marker()), !c.waited);
        EXPECT_EQ(h.lines().back(), "host window_focus") << "the window comes back whatever the session did";
        EXPECT_FALSE(launch::PLAY_IN_FLIGHT.load());
    }
}

// A runner that fails while the game has yet to appear brings the window back at once and rejects with the plain
// text when it said nothing (these fake runners have no error output); it is minimised only when the failure comes
// after the pause. The auth-fail marker belongs to a session that never was, so it stays.
TEST_F(PlayJob, ARunnerFailingBeforeTheGameAppearsIsToldAtOnce) {
    // The fields follow the table's columns, not the layout that packs them best.
    struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
        const char* name;
        bool direct_child;
        Clock::duration fails_at;
        bool minimised;
    };
    const Case cases[] = {
        {"wine fails during the pause", true, 200ms, false},
        {"gamescope fails during the pause", false, 300ms, false},
        {"wine fails after the pause", true, 5s, true},
        {"gamescope fails after the pause", false, 4s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(marker(), "");
        direct_child_ = c.direct_child;
        fails_at_ = c.fails_at;
        appear_.reset();
        elapsed_ = {};
        scans_ = 0;
        app::RecordingHandle h;
        auto out = launch::play(h, handed_over_args(), ports());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "The game could not start.");
        std::vector<std::string> ops{"host window_unminimize", "host window_show", "host window_focus"};
        if (c.minimised) ops.insert(ops.begin(), "host window_minimize");
        EXPECT_EQ(h.lines(), ops);
        EXPECT_LT(elapsed_, c.fails_at + 1s) << "the job went on after the runner had failed";
        EXPECT_TRUE(fs::exists(marker()));
        EXPECT_FALSE(launch::PLAY_IN_FLIGHT.load());
        EXPECT_TRUE(home_.logged("play: the runner ended before the game appeared status=1 stderr=None"))
            << home_.log();
    }
}

// The close delay comes from the gateway's client configuration, asked without credentials.
TEST_F(PlayJob, CloseDelayFromTheGateway) {
    testing_support::FakeHttpServer gateway;
    gateway.route("GET", "/launcher/client-config",
                  testing_support::FakeReply::json(R"({"close_delay_s":12,"motd":"x"})"));
    launch::PlayArgs args = handed_over_args();
    args.settings.host = gateway.host();
    args.windowed = true;
    args.username.clear();
    args.ticket.clear();
    launch::PlayPorts p = ports();
    p.client_config = [](const std::string& host) { return launch::fetch_client_config(host); };
    auto out = launch::play(handle_, args, p);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(spawned_.size(), 1U);
    EXPECT_EQ(spawned_[0].close_delay, 12);
    EXPECT_FALSE(spawned_[0].fullscreen) << "windowed overrides the full-screen setting";
    EXPECT_FALSE(spawned_[0].auto_login) << "nothing to hand over without a name and a ticket";
    auto reqs = gateway.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/launcher/client-config");
    for (const auto& h : reqs.back().header_lines) EXPECT_NE(h.rfind("Authorization", 0), 0U) << h;
}

// A texture switch cut off part-way leaves a mix of both sets; the next launch puts its whole set in place.
TEST_F(PlayJob, LaunchAfterACutOffSwitchAppliesTheWholeSet) {
    testing_support::make_texture_sets(home_.game());
    for (bool hd : {false, true}) {
        SCOPED_TRACE(hd ? "cut off switching to original, launched with HD"
                        : "cut off switching to HD, launched without");
        ASSERT_EQ(testing_support::set_textures_run(hd).status, 0);
        ASSERT_EQ(testing_support::killed_switch(!hd, 3).status, 128 + SIGKILL);

        launch::PlayArgs args = handed_over_args();
        args.settings.hd_textures = hd;
        auto out = launch::play(handle_, args, ports());
        ASSERT_TRUE(out) << out.error();
        auto mix = testing_support::texture_mix(home_.game());
        EXPECT_EQ(hd ? mix.hd : mix.original, testing_support::kTextureCount);
        EXPECT_EQ(testing_support::texture_marker_text(home_.game()), hd ? "hd" : "original");
    }
}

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
        return launch::RunnerExit{};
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
    ports.session.await = [&](const launch::Child&, std::chrono::milliseconds d) -> std::optional<launch::RunnerExit> {
        now += d;
        return std::nullopt;
    };
    ports.spawn = [](const launch::SpawnRequest&) -> util::Result<launch::Started> {
        return launch::Started{launch::Child{1, nullptr}, true};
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

// The real start, clock and runner watch with fake runners first on PATH that fail at once; the process table is
// asked for a name no process carries, so a game open on this machine plays no part.
class FailingRunner : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_.game() / "BuildingBlocks");
        home_.env.set("PATH", bin().string() + ":/usr/bin:/bin");
        for (const char* v : {"ORVANE_GAMESCOPE", "ORVANE_GAMESCOPE_ARGS", "ORVANE_VK_ICD", "WAYLAND_DISPLAY"}) {
            home_.env.set(v, std::nullopt);
        }
    }
    [[nodiscard]] fs::path bin() const { return home_.root() / "bin"; }
    void runner(const std::string& name, const std::string& body) const {
        write_file(bin() / name, "#!/bin/sh\n" + body);
        ::chmod((bin() / name).c_str(), 0755);
    }
    // One play with the real ports; how long it took, beside its answer.
    std::pair<util::Result<launch::PlayOut>, Clock::duration> play(app::RecordingHandle& handle,
                                                                   const launch::PlayArgs& args) {
        launch::PlayPorts ports = launch::system_play_ports();
        const std::string nobody = "no-such-game-" + home_.root().filename().string();
        ports.session.game_running = [nobody] { return util::any_cmdline_contains(nobody); };
        // The runner's output is passed on to this process's standard error: kept off the test's own output.
        util::Fd saved(::dup(STDERR_FILENO));
        util::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        ::dup2(null.fd, STDERR_FILENO);
        const auto start = Clock::now();
        auto out = launch::play(handle, args, ports);
        const auto took = Clock::now() - start;
        ::dup2(saved.fd, STDERR_FILENO);
        return {std::move(out), took};
    }

    content_testing::CloneHome home_;
};

// Each variant's runner (wine, umu-run, gamescope under Wine and under Proton) printing its refusal and exiting:
// the answer comes well inside the 30 s the game has to appear, carries the runner's last line, and the window is
// restored.
TEST_F(FailingRunner, EachVariantTellsTheRunnersLastLine) {
    struct Case {
        const char* name;
        const char* program;
        bool proton;
        bool gamescope;
        bool windowed;
    };
    const Case cases[] = {
        {"wine", "wine", false, false, true},
        {"umu-run", "umu-run", true, false, true},
        {"gamescope with wine", "gamescope", false, true, true},
        {"gamescope with proton", "gamescope", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin());
        // Several lines, colour codes and a blank line after the last one, as gamescope 3.11 writes it.
        runner(c.program,
               "echo 'starting up' >&2\n"
               "printf '\\033[31m%s: invalid option -- '\"'\"'S'\"'\"'\\033[0m\\n\\n' \"$(basename \"$0\")\" >&2\n"
               "exit 1\n");
        // Proton under gamescope needs umu-run on PATH to be chosen; gamescope fails before it would run.
        if (c.proton && !c.windowed) runner("umu-run", "exit 0\n");
        launch::PlayArgs args = handed_over_args();
        args.settings.proton = c.proton;
        args.settings.gamescope = c.gamescope;
        args.windowed = c.windowed;
        app::RecordingHandle handle;
        auto [out, took] = play(handle, args);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), std::string("The game could not start: ") + c.program + ": invalid option -- 'S'");
        EXPECT_LT(took, 20s) << "the launcher waited out the grace for a game that never came";
        const std::vector<std::string> restored{"host window_unminimize", "host window_show", "host window_focus"};
        EXPECT_EQ(handle.lines(), restored);
        EXPECT_FALSE(launch::PLAY_IN_FLIGHT.load());
        EXPECT_TRUE(
            home_.logged(std::string("play: the runner ended before the game appeared status=1 stderr=Some(\"") +
                         c.program + ": invalid option -- 'S'\")"))
            << home_.log();
    }
}

// What the runner wrote decides the text: nothing gives the plain one; a megabyte of binary, a line far longer
// than a notice, or the ticket echoed from the hook's files come out bounded, readable and without the ticket.
TEST_F(FailingRunner, TheRunnersOutputIsBoundedAndReadable) {
    const std::string prefix = "The game could not start";
    struct Case {
        const char* name;
        const char* body;
        std::optional<const char*> text;  // the exact answer, where the output fixes it
    };
    const Case cases[] = {
        {"silent", "exit 1\n", "The game could not start."},
        {"killed", "kill -9 $$\n", "The game could not start."},
        {"blank lines only", "printf '\\n \\n\\t\\n' >&2; exit 3\n", "The game could not start."},
        {"a megabyte of binary, then the error",
         "head -c 1048576 /dev/zero | tr '\\000' '\\377' >&2; printf '\\nwine: cannot find the game\\n' >&2; exit 1\n",
         "The game could not start: wine: cannot find the game"},
        {"a megabyte of random bytes", "head -c 1048576 /dev/urandom >&2; exit 1\n", std::nullopt},
        {"one long line", "head -c 100000 /dev/zero | tr '\\000' x >&2; exit 1\n", std::nullopt},
        {"the ticket echoed", "cat BuildingBlocks/zz_quickmatch.creds >&2; exit 1\n",
         "The game could not start: ticket=[ticket]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner("wine", c.body);
        app::RecordingHandle handle;
        auto [out, took] = play(handle, handed_over_args());
        ASSERT_FALSE(out);
        const std::string& msg = out.error();
        if (c.text) {
            EXPECT_EQ(msg, *c.text);
        }
        EXPECT_EQ(msg.rfind(prefix, 0), 0U) << msg;
        EXPECT_LE(msg.size(), prefix.size() + 2 + launch::kErrorLineMax) << msg;
        EXPECT_EQ(util::lossy_utf8(msg), msg) << "not UTF-8";
        for (char ch : msg) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << "control character";
        EXPECT_EQ(msg.find("T-SECRET-1"), std::string::npos);
        EXPECT_EQ(home_.log().find("T-SECRET-1"), std::string::npos) << "the ticket reached the log";
        EXPECT_LT(took, 20s);
    }
}

// A machine with a clone, a fake runner first on PATH, and a private HOME, for runs of qv-invoke.
class PlayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = tmp_ / "bin";
        data_ = tmp_ / "data";
        game_ = data_ / "QuellmoorVantor" / "game";
        fs::create_directories(bin_);
        write_file(game_ / "OrvaneMP.exe", "MZ");
        fs::create_directories(game_ / "BuildingBlocks");
        env_ = {{"HOME", (tmp_ / "home").string()},
                {"XDG_DATA_HOME", data_.string()},
                {"XDG_CONFIG_HOME", (tmp_ / "config").string()},
                {"PATH", bin_.string() + ":/usr/bin:/bin"},
                {"ORVANE_GAMESCOPE", ""}};
    }

    testing_support::RunResult play(const std::string& args) {
        return run_program({testing_support::qv_invoke_path().string(), "play", args}, env_, 120);
    }

    testing_support::TempDir tmp_;
    fs::path bin_, data_, game_;
    std::map<std::string, std::string> env_;
};

TEST_F(PlayFixture, MissingRunnerRejectsAndStartsNothing) {
    env_["PATH"] = bin_.string();
    auto r = play(std::string(R"({"settings":)") + kSettings + R"(,"windowed":true,"username":null})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("launch via wine (" + (game_ / "OrvaneMP.exe").string() + "): "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("host window_minimize"), std::string::npos);
}

TEST_F(PlayFixture, NoGameFolder) {
    fs::remove_all(game_);
    auto r = play(std::string(R"({"settings":)") + kSettings + R"(,"windowed":true})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("game folder not found"), std::string::npos) << r.err;
}

// Whole sessions with real processes. They share one lock (see tests/CMakeLists.txt), so neither ever sees
// the other's stand-in game in the process table.
class PlayEndToEnd : public PlayFixture {};

// The real runner start, clock and process table, with a fake wine whose stand-in game carries a name of its
// own: the session follows that name only, so a game open on this machine does not hold the test up.
TEST_F(PlayEndToEnd, FakeWineSessionFollowsTheStandInGame) {
    content_testing::CloneHome home;
    const fs::path bin = home.root() / "bin";
    const fs::path record = home.root() / "wine.rec";
    const std::string stand_in = "OrvaneMP-stand-in-" + home.root().filename().string();
    fs::create_directories(home.game() / "BuildingBlocks");
    write_file(home.game() / "BuildingBlocks" / "zz_quickmatch.authfail", "");
    // Records what it got, leaves the stand-in running for a moment and exits at once, like a wrapper.
    write_file(bin / "wine",
               "#!/bin/bash\n"
               "{ echo \"argv=$*\"; echo \"cwd=$(pwd)\"; env | grep -E '^(ORVANE_|WINEPREFIX|GAMEID)' | sort; } > " +
                   record.string() + "\n(exec -a " + stand_in + " sleep 3) &\nexit 0\n");
    ::chmod((bin / "wine").c_str(), 0755);
    home.env.set("PATH", bin.string() + ":/usr/bin:/bin");
    home.env.set("ORVANE_GAMESCOPE", "");

    launch::PlayPorts ports = launch::system_play_ports();
    ports.session.game_running = [stand_in] { return util::any_cmdline_contains(stand_in); };
    app::RecordingHandle handle;
    auto out = launch::play(handle, handed_over_args(), ports);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(util::dump(util::OJson(*out)), R"({"authfail":true,"waited":true})");
    EXPECT_FALSE(util::any_cmdline_contains(stand_in)) << "the job returned while the stand-in still ran";

    std::string rec = read_file(record);
    EXPECT_NE(rec.find("argv=" + (home.game() / "OrvaneMP.exe").string()), std::string::npos) << rec;
    EXPECT_NE(rec.find("cwd=" + home.game().string()), std::string::npos) << rec;
    EXPECT_NE(rec.find("ORVANE_AUTO_LOGIN=1\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("ORVANE_SKIP_MENUS=0\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("ORVANE_FULLSCREEN=1\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("ORVANE_CLOSE_DELAY=6\n"), std::string::npos) << rec;
    EXPECT_EQ(rec.find("T-SECRET-1"), std::string::npos) << "the ticket reached argv or the environment";

    EXPECT_EQ(handle.lines(), (std::vector<std::string>{"host window_minimize", "host window_unminimize",
                                                        "host window_show", "host window_focus"}));
    EXPECT_FALSE(fs::exists(home.game() / "BuildingBlocks" / "zz_quickmatch.authfail"));
    std::string log = home.log();
    EXPECT_EQ(log.find("T-SECRET-1"), std::string::npos) << "the ticket reached the log";
    EXPECT_NE(log.find("play: spawn_game ok"), std::string::npos) << log;
    EXPECT_NE(log.find("play: tracking the real game process (wrapper exit != game exit)"), std::string::npos) << log;
}

// Debian 12's gamescope refusing the default options, through the real command: the rejection carries its line,
// the window comes back and nothing waits out the 30 s the game has to appear (the run is cut off at 20 s).
TEST_F(PlayEndToEnd, GamescopeRefusingItsOptionsIsToldThroughTheCommand) {
    // The refusal counts only while no game process is there, so an open game would turn it into a session.
    for (int i = 0; i < 300 && util::any_cmdline_contains("orvanemp"); ++i) std::this_thread::sleep_for(100ms);
    if (util::any_cmdline_contains("orvanemp")) GTEST_SKIP() << "a game process is running on this machine";
    write_file(bin_ / "gamescope", "#!/bin/sh\necho \"gamescope: invalid option -- 'S'\" >&2\nexit 1\n");
    ::chmod((bin_ / "gamescope").c_str(), 0755);
    auto r = run_program({testing_support::qv_invoke_path().string(), "play",
                          std::string(R"({"settings":)") +
                              R"({"host":"127.0.0.1:1","room":"","queue":4,"fullscreen":true,"width":1920,)"
                              R"("height":1080,"gamescope":true})" +
                              R"(,"windowed":false})"},
                         env_, 20);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("The game could not start: gamescope: invalid option -- 'S'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("host window_minimize"), std::string::npos) << r.err;
    const std::size_t restored = r.err.find("host window_unminimize\nhost window_show\nhost window_focus\n");
    EXPECT_NE(restored, std::string::npos) << r.err;
}

// The whole session under Debian's wine through qv-invoke: the stand-in game reads the hook file, leaves the
// marker and is followed to its end.
TEST_F(PlayEndToEnd, RealWineSession) {
    fs::path fake_game = fs::path(QV_BINARY_DIR) / "tests" / "fake_game" / "OrvaneMP.exe";
    ASSERT_TRUE(fs::exists(fake_game)) << "the stand-in game was not built (mingw-w64 missing?)";
    ASSERT_EQ(::access("/usr/bin/wine", X_OK), 0) << "wine is not installed";
    // The launcher follows every process named like the game, so an open game would hold this run until it
    // closes. Short-lived ones (another program's tests) get a bounded while to go away.
    for (int i = 0; i < 300 && util::any_cmdline_contains("orvanemp"); ++i) std::this_thread::sleep_for(100ms);
    if (util::any_cmdline_contains("orvanemp")) GTEST_SKIP() << "a game process is running on this machine";
    fs::copy_file(fake_game, game_ / "OrvaneMP.exe", fs::copy_options::overwrite_existing);
    env_["PATH"] = "/usr/bin:/bin";
    env_["WINEDEBUG"] = "-all";
    env_["WINEPREFIX"] = (tmp_ / "home" / ".wine").string();
    env_.erase("DISPLAY");
    env_["DISPLAY"] = "";
    fs::create_directories(tmp_ / "home");
    auto r = run_program({testing_support::qv_invoke_path().string(), "play",
                          std::string(R"({"settings":)") + kSettings +
                              R"(,"windowed":true,"username":"ana","ticket":"T-1","element":"fire"})"},
                         env_, 240);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"authfail\":true,\"waited\":true}\n") << r.err;
    std::string seen = read_file(game_ / "BuildingBlocks" / "seen.txt");
    EXPECT_NE(seen.find("[room]"), std::string::npos) << seen;
    EXPECT_NE(seen.find("env skip=0 auto=1 delay=6"), std::string::npos) << seen;
    EXPECT_FALSE(fs::exists(game_ / "BuildingBlocks" / "zz_quickmatch.authfail"));
    // wineserver lingers for a few seconds after the last client; stop it so nothing outlives the test.
    run_program({"wineserver", "-k"}, env_, 30);
}

}  // namespace
