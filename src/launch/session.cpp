// The game session follower: child exit, then the process table, with the 30-second grace for the game to appear.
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
    p.wait = [](const Child& c) { wait_child(c); };
    return p;
}

bool follow_session(const SessionPorts& ports, const std::optional<Child>& child,
                    std::chrono::steady_clock::time_point t0) {
    bool waited = false;
    std::optional<std::chrono::steady_clock::time_point> child_exit;
    if (child) {
        ports.wait(*child);
        waited = true;
        child_exit = ports.now();
    }
    auto track = [&] {
        util::log_line("play: tracking the real game process (wrapper exit != game exit)");
        while (ports.game_running()) ports.sleep(kPoll);
        util::log_line("play: game process gone \u2014 session over");
        return true;
    };
    if (ports.game_running()) return track();
    while (ports.now() - t0 < kAppearWindow) {
        ports.sleep(kPoll);
        if (ports.game_running()) return track();
    }
    if (child_exit && *child_exit - t0 >= kAppearWindow) {
        util::log_line("play: child was the game (no wrapper survivors) \u2014 session over at child exit");
    } else {
        util::log_line("play: game never appeared within 30s of launch \u2014 child-exit semantics");
    }
    return waited;
}

}  // namespace launch
