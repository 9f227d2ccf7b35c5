// The session follower's branches on a fake clock and a scripted process table.
#include "launch/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"
#include "util/env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time here is just `elapsed`: `now` reads it, and `sleep`, `wait` and `await` push it forward, so
// a 40-minute session runs without real waiting. The ports capture `this`, so the object must stay
// where it is and outlive the ports made from it.
struct FakeSession {
    Clock::time_point t0{};
    Clock::duration elapsed{};
    // Length of a plain `wait`, added to the clock; it is ignored once `runner_ends` is set, which
    // is a point in time and not a length.
    Clock::duration child_runs{};
    // The game is in the process table over [appear, gone) of elapsed time.
    std::optional<Clock::duration> appear;
    // The end is exclusive. Left at zero it makes the range empty, so a test that sets `appear`
    // has to set this as well.
    Clock::duration gone{};
    int scans = 0;
    int released = 0;
    // When set, the runner ends at this elapsed time with this wait status, whether waited for or watched.
    std::optional<Clock::duration> runner_ends;
    int runner_status = 0;

    launch::SessionPorts ports() {
        launch::SessionPorts p;
        p.now = [this] { return t0 + elapsed; };
        p.sleep = [this](std::chrono::milliseconds d) { elapsed += d; };
        p.game_running = [this] {
            ++scans;
            // The clock stands still between looks, so a loop that scans without sleeping would
            // spin forever. After 100000 looks the test fails and the game is reported as gone,
            // which lets a loop waiting for its end finish.
            EXPECT_LT(scans, 100000) << "unbounded scanning";
            return appear && elapsed >= *appear && elapsed < gone && scans < 100000;
        };
        p.wait = [this](const launch::Child&) {
            if (runner_ends) {
                // The runner may have ended before it is waited for; the maximum keeps the clock
                // from running backwards in that case.
                elapsed = std::max(elapsed, *runner_ends);
                return launch::RunnerExit{runner_status};
            }
            elapsed += child_runs;
            return launch::RunnerExit{};
        };
        // Without `runner_ends`, a watched runner keeps running the whole session.
        p.await = [this](const launch::Child&, std::chrono::milliseconds d) -> std::optional<launch::RunnerExit> {
            // With an end at 300 ms and steps of 250 ms, the first call finds 250 < 300 and
            // returns nothing; the second reaches 500, so it reports the exit and puts the clock
            // at 300, not 500.
            if (runner_ends && elapsed + d >= *runner_ends) {
                elapsed = std::max(elapsed, *runner_ends);
                return launch::RunnerExit{runner_status};
            }
            elapsed += d;
            return std::nullopt;
        };
        p.release = [this](const launch::Child&) { ++released; };
        return p;
    }
};

// A runner the session waits for (wine, umu-run), and one it only watches (gamescope).
const launch::Started kWine{launch::Child{1, nullptr}, true};
// The fake ports ignore the child they are given, so process number 1 is never touched; the flag
// at the end is what separates the two runners.
const launch::Started kGamescope{launch::Child{1, nullptr}, false};

// Reads below the folder that LOCALAPPDATA named when the session ran, so the variable must point
// at `tmp` before `follow_session` is called.
std::string log_text(const testing_support::TempDir& tmp) {
    return testing_support::read_file(tmp / "QuellmoorVantor" / "launcher.log");
}

class SessionTest : public ::testing::Test {
protected:
    // `env_` is declared after `tmp_` and is therefore destroyed first, while the folder object
    // still exists.
    void SetUp() override { env_.set("LOCALAPPDATA", tmp_.path().string()); }
    testing_support::TempDir tmp_;
    testing_support::EnvGuard env_;
};

// The wait takes the clock to 40 minutes, past the window in which a game may still appear. One
// look that finds nothing settles it, hence exactly one scan.
TEST_F(SessionTest, WineChildWasTheGame) {
    FakeSession s;
    s.child_runs = 40min;
    EXPECT_TRUE(launch::follow_session(s.ports(), kWine, s.t0).waited);
    EXPECT_EQ(s.scans, 1);
    EXPECT_NE(log_text(tmp_).find("play: child was the game (no wrapper survivors) \u2014 session over at child exit"),
              std::string::npos);
}

// The wait returns at 3 s with the game still in the table, so the follower has to poll until 10
// minutes. The upper bound allows it at most a second to notice the end.
TEST_F(SessionTest, WrapperExitsWhileTheGameRunsOn) {
    FakeSession s;
    s.child_runs = 3s;
    s.appear = 0s;
    s.gone = 10min;
    EXPECT_TRUE(launch::follow_session(s.ports(), kWine, s.t0).waited);
    EXPECT_GE(s.elapsed, 10min);
    EXPECT_LT(s.elapsed, 10min + 1s);
    std::string log = log_text(tmp_);
    EXPECT_NE(log.find("play: tracking the real game process (wrapper exit != game exit)"), std::string::npos);
    EXPECT_NE(log.find("play: game process gone \u2014 session over"), std::string::npos);
}

// Nothing is there at first, but 12 s lies inside the 30-second window, so the follower must keep
// looking and then stay until the game leaves.
TEST_F(SessionTest, GamescopeGameAppearsLate) {
    FakeSession s;
    s.appear = 12s;
    s.gone = 20min;
    EXPECT_TRUE(launch::follow_session(s.ports(), kGamescope, s.t0).waited);
    EXPECT_GE(s.elapsed, 20min);
}

// With no game and a runner that was just watched, nothing was waited for, so `waited` is false.
// The bounds pin giving up to between 30 and 31 s.
TEST_F(SessionTest, GamescopeGameNeverAppears) {
    FakeSession s;
    EXPECT_FALSE(launch::follow_session(s.ports(), kGamescope, s.t0).waited);
    EXPECT_GE(s.elapsed, 30s);
    EXPECT_LT(s.elapsed, 31s);
    EXPECT_NE(log_text(tmp_).find("play: game never appeared within 30s of launch \u2014 child-exit semantics"),
              std::string::npos);
}

// The log line is the same as for a watched runner whose game never shows, yet `waited` is true,
// because the runner itself was waited for.
TEST_F(SessionTest, ShortChildAndNoGameIsStillWaited) {
    FakeSession s;
    s.child_runs = 2s;
    EXPECT_TRUE(launch::follow_session(s.ports(), kWine, s.t0).waited);
    EXPECT_NE(log_text(tmp_).find("play: game never appeared within 30s"), std::string::npos);
}

// The 30-second window for the game to appear, at its edge: the last look falls exactly on it, and a runner that
// ran for exactly the window was itself the game.
TEST_F(SessionTest, AppearWindowAtItsEdge) {
    struct Case {
        const char* what;
        std::optional<Clock::duration> child_runs;  // none: no child to wait for
        std::optional<Clock::duration> appear;
        bool waited;
        const char* log;
    };
    const char* tracking = "play: tracking the real game process (wrapper exit != game exit)";
    const char* never = "play: game never appeared within 30s of launch \u2014 child-exit semantics";
    const char* was_game = "play: child was the game (no wrapper survivors) \u2014 session over at child exit";
    const Case cases[] = {
        {"game appears at 30 s", std::nullopt, 30s, true, tracking},
        {"game appears at 30.5 s", std::nullopt, 30500ms, false, never},
        {"child ran 30 s", 30s, std::nullopt, true, was_game},
        {"child ran 1 ms short of 30 s", 29999ms, std::nullopt, true, never},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, since a log line left by an earlier case would break the
        // checks that the other two messages are absent.
        testing_support::TempDir tmp;
        testing_support::EnvGuard env;
        env.set("LOCALAPPDATA", tmp.path().string());
        FakeSession s;
        s.appear = c.appear;
        s.gone = 5min;
        launch::Started started = kGamescope;
        // A run time selects the waited runner; without one the case uses the watched runner,
        // whose clock moves through `await` and `sleep`.
        if (c.child_runs) {
            s.child_runs = *c.child_runs;
            started = kWine;
        }
        EXPECT_EQ(launch::follow_session(s.ports(), started, s.t0).waited, c.waited) << c.what;
        std::string log = log_text(tmp);
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
        for (const char* other : {tracking, never, was_game}) {
            // This compares pointers, not text. It works because the table's `log` fields are
            // copied from the same three variables the loop goes through.
            if (other != c.log) {
                EXPECT_EQ(log.find(other), std::string::npos) << c.what << "\n" << log;
            }
        }
    }
}

// A runner that fails while the game has yet to appear ends the session at once and says so; one that fails
// after the game was there, or after the window, or exits cleanly, leaves the session as it was.
TEST_F(SessionTest, RunnerFailingBeforeTheGameAppears) {
    // The fields follow the table's columns, not the layout that packs them best.
    struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
        const char* what;
        bool direct;
        Clock::duration ends;
        int status;
        std::optional<Clock::duration> appear;
        Clock::duration gone;
        bool failed;
        bool waited;
        // Upper bound on the fake clock at the end: a failure at 200 ms must stay under 1 s, while
        // a clean exit at 200 ms may use up the window, so its bound is 31 s.
        Clock::duration elapsed_below;
    };
    // Raw wait statuses: the exit code sits in the second byte, so exit 1 is 256, while a bare low
    // value such as 9 is the signal that killed the process.
    constexpr int kExit1 = 1 << 8;
    constexpr int kKilled = 9;
    // A game seen from 0 s to 2 s whose runner fails at 2 s is still a failed start, because that
    // falls inside the window; the same pattern ending at 40 s counts as a played session.
    const Case cases[] = {
        {"wine fails at once", true, 200ms, kExit1, std::nullopt, {}, true, false, 1s},
        {"wine killed at once", true, 200ms, kKilled, std::nullopt, {}, true, false, 1s},
        {"wine fails after the window: a game that ran", true, 40s, kExit1, std::nullopt, {}, false, true, 41s},
        {"wine fails, the game runs on elsewhere", true, 2s, kExit1, 0s, 5min, false, true, 6min},
        {"wine exits cleanly at once", true, 200ms, 0, std::nullopt, {}, false, true, 31s},
        {"gamescope fails at once", false, 300ms, kExit1, std::nullopt, {}, true, false, 1s},
        {"gamescope fails after its own command line was seen", false, 2s, kExit1, 0s, 2s, true, false, 3s},
        {"gamescope exits cleanly, the game comes later", false, 1s, 0, 5s, 5min, false, true, 6min},
        {"gamescope fails after the game ended past the window", false, 40s, kExit1, 0s, 40s, false, true, 41s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempDir tmp;
        testing_support::EnvGuard env;
        env.set("LOCALAPPDATA", tmp.path().string());
        FakeSession s;
        s.runner_ends = c.ends;
        s.runner_status = c.status;
        s.appear = c.appear;
        s.gone = c.gone;
        launch::SessionEnd end = launch::follow_session(s.ports(), c.direct ? kWine : kGamescope, s.t0);
        EXPECT_EQ(end.failed_start.has_value(), c.failed);
        if (c.failed) {
            EXPECT_EQ(end.failed_start->status, c.status);
        }
        EXPECT_EQ(end.waited, c.waited);
        EXPECT_LT(s.elapsed, c.elapsed_below) << "the session was followed past the runner's failure";
        EXPECT_EQ(s.released, 0) << "a runner that ended was handed to the reaper";
        // Both messages for a normal end contain "session over", so this one search rules out
        // either of them after a failed start.
        if (c.failed) {
            EXPECT_EQ(log_text(tmp).find("session over"), std::string::npos) << log_text(tmp);
        }
    }
}

// The watched runner outlives the game, which leaves at 3 minutes, and so must be released exactly
// once. The waited one has already been collected.
TEST_F(SessionTest, AWatchedRunnerStillRunningGoesToTheReaper) {
    FakeSession s;
    s.appear = 0s;
    s.gone = 3min;
    EXPECT_TRUE(launch::follow_session(s.ports(), kGamescope, s.t0).waited);
    EXPECT_EQ(s.released, 1);
    FakeSession w;
    w.child_runs = 40min;
    EXPECT_TRUE(launch::follow_session(w.ports(), kWine, w.t0).waited);
    EXPECT_EQ(w.released, 0) << "a waited runner was reaped by its wait";
}

// Statuses are given raw: `127 << 8` has to read as exit code 127, and a signal counts as a
// failure although its exit code byte is zero.
TEST(RunnerExit, FailedAndText) {
    struct Case {
        int status;
        bool failed;
        const char* text;
    };
    const Case cases[] = {{0, false, "status=0"},
                          {1 << 8, true, "status=1"},
                          {127 << 8, true, "status=127"},
                          {9, true, "signal=9"},
                          {15, true, "signal=15"}};
    for (const Case& c : cases) {
        EXPECT_EQ(launch::RunnerExit{c.status}.failed(), c.failed) << c.text;
        EXPECT_EQ(launch::RunnerExit{c.status}.text(), c.text);
    }
}

}  // namespace
