// The game session follower: child exit, then the process table, with the 30-second grace for the game to appear;
// a runner that fails inside that grace with no game in sight ends the session at once.
#include "launch/session.hpp"

#include <thread>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace launch {

SessionPorts system_session_ports() {
    SessionPorts p;
    p.now = [] { return std::chrono::steady_clock::now(); };
    p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    p.game_running = [] { return util::any_cmdline_contains("orvanemp"); };
    p.wait = [](const Child& c) { return wait_child(c); };
    p.await = [](const Child& c, std::chrono::milliseconds limit) { return await_child(c, limit); };
    p.release = [](const Child& c) { release_child(c); };
    return p;
}

bool start_failed(const SessionPorts& ports, const RunnerExit& exit, std::chrono::steady_clock::time_point t0) {
    return exit.failed() && ports.now() - t0 < kAppearWindow && !ports.game_running();
}

namespace {

SessionEnd follow(const SessionPorts& ports, const Started& started, std::chrono::steady_clock::time_point t0,
                  std::optional<RunnerExit>& runner_exit) {
    SessionEnd end;
    // One poll period: for a watched runner that still runs, spent waiting on it, so its end is seen at once.
    auto poll = [&] {
        if (!started.direct && !runner_exit) {
            runner_exit = ports.await(started.runner, kPoll);
        } else {
            ports.sleep(kPoll);
        }
    };

    // The runner has failed while the game still has time to appear: no session, a start that failed.
    auto failed_early = [&] { return runner_exit && runner_exit->failed() && ports.now() - t0 < kAppearWindow; };
    auto failed_start = [&] {
        end.waited = false;
        end.failed_start = runner_exit;
        return end;
    };

    std::optional<std::chrono::steady_clock::time_point> child_exit;
    if (started.direct) {
        if (!runner_exit) runner_exit = ports.wait(started.runner);
        end.waited = true;
        child_exit = ports.now();
    }
    auto track = [&] {
        util::log_line("play: tracking the real game process (wrapper exit != game exit)");
        while (ports.game_running()) poll();
        // What the scan found of a watched runner was its own command line, which names the game.
        if (!started.direct && failed_early()) return failed_start();
        util::log_line("play: game process gone \u2014 session over");
        end.waited = true;
        return end;
    };
    if (ports.game_running()) return track();
    if (failed_early()) return failed_start();
    while (ports.now() - t0 < kAppearWindow) {
        poll();
        if (ports.game_running()) return track();
        if (failed_early()) return failed_start();
    }
    if (child_exit && *child_exit - t0 >= kAppearWindow) {
        util::log_line("play: child was the game (no wrapper survivors) \u2014 session over at child exit");
    } else {
        util::log_line("play: game never appeared within 30s of launch \u2014 child-exit semantics");
    }
    return end;
}

}  // namespace

SessionEnd follow_session(const SessionPorts& ports, const Started& started, std::chrono::steady_clock::time_point t0,
                          std::optional<RunnerExit> seen_exit) {
    std::optional<RunnerExit> runner_exit = seen_exit;
    SessionEnd end = follow(ports, started, t0, runner_exit);
    // A gamescope runner is only watched: whatever still runs of it when the session ends goes to the reaper.
    if (!started.direct && !runner_exit && ports.release) ports.release(started.runner);
    return end;
}

}  // namespace launch
