// The session follower's branches on a fake clock and a scripted process table.
#include "launch/session.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeSession {
    Clock::time_point t0{};
    Clock::duration elapsed{};
    Clock::duration child_runs{};
    // The game is in the process table over [appear, gone) of elapsed time.
    std::optional<Clock::duration> appear;
    Clock::duration gone{};
    int scans = 0;

    launch::SessionPorts ports() {
        launch::SessionPorts p;
        p.now = [this] { return t0 + elapsed; };
        p.sleep = [this](std::chrono::milliseconds d) { elapsed += d; };
        p.game_running = [this] {
            ++scans;
            EXPECT_LT(scans, 100000) << "unbounded scanning";
            return appear && elapsed >= *appear && elapsed < gone && scans < 100000;
        };
        p.wait = [this](const launch::Child&) { elapsed += child_runs; };
        return p;
    }
};

std::string log_text(const testing_support::TempDir& tmp) {
    return testing_support::read_file(tmp / "QuellmoorVantor" / "launcher.log");
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { env_.set("LOCALAPPDATA", tmp_.path().string()); }
    testing_support::TempDir tmp_;
    testing_support::EnvGuard env_;
};

TEST_F(SessionTest, WineChildWasTheGame) {
    FakeSession s;
    s.child_runs = 40min;
    EXPECT_TRUE(launch::follow_session(s.ports(), launch::Child{1}, s.t0));
    EXPECT_EQ(s.scans, 1);
    EXPECT_NE(log_text(tmp_).find("play: child was the game (no wrapper survivors) \u2014 session over at child exit"),
              std::string::npos);
}

TEST_F(SessionTest, WrapperExitsWhileTheGameRunsOn) {
    FakeSession s;
    s.child_runs = 3s;
    s.appear = 0s;
    s.gone = 10min;
    EXPECT_TRUE(launch::follow_session(s.ports(), launch::Child{1}, s.t0));
    EXPECT_GE(s.elapsed, 10min);
    EXPECT_LT(s.elapsed, 10min + 1s);
    std::string log = log_text(tmp_);
    EXPECT_NE(log.find("play: tracking the real game process (wrapper exit != game exit)"), std::string::npos);
    EXPECT_NE(log.find("play: game process gone \u2014 session over"), std::string::npos);
}

TEST_F(SessionTest, GamescopeGameAppearsLate) {
    FakeSession s;
    s.appear = 12s;
    s.gone = 20min;
    EXPECT_TRUE(launch::follow_session(s.ports(), std::nullopt, s.t0));
    EXPECT_GE(s.elapsed, 20min);
}

TEST_F(SessionTest, GamescopeGameNeverAppears) {
    FakeSession s;
    EXPECT_FALSE(launch::follow_session(s.ports(), std::nullopt, s.t0));
    EXPECT_GE(s.elapsed, 30s);
    EXPECT_LT(s.elapsed, 31s);
    EXPECT_NE(log_text(tmp_).find("play: game never appeared within 30s of launch \u2014 child-exit semantics"),
              std::string::npos);
}

TEST_F(SessionTest, ShortChildAndNoGameIsStillWaited) {
    FakeSession s;
    s.child_runs = 2s;
    EXPECT_TRUE(launch::follow_session(s.ports(), launch::Child{1}, s.t0));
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
        testing_support::TempDir tmp;
        testing_support::EnvGuard env;
        env.set("LOCALAPPDATA", tmp.path().string());
        FakeSession s;
        s.appear = c.appear;
        s.gone = 5min;
        std::optional<launch::Child> child;
        if (c.child_runs) {
            s.child_runs = *c.child_runs;
            child = launch::Child{1};
        }
        EXPECT_EQ(launch::follow_session(s.ports(), child, s.t0), c.waited) << c.what;
        std::string log = log_text(tmp);
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
        for (const char* other : {tracking, never, was_game}) {
            if (other != c.log) {
                EXPECT_EQ(log.find(other), std::string::npos) << c.what << "\n" << log;
            }
        }
    }
}

}  // namespace
