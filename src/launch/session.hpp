// Following a started game session until it ends, and telling a runner that failed before the game came.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "launch/spawn.hpp"

namespace launch {

// Time, the process table and the runner as the session follower sees them; tests pass fast fakes.
struct SessionPorts {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // True while a process other than the launcher has "orvanemp" in its command line.
    std::function<bool()> game_running;
    std::function<RunnerExit(const Child&)> wait;
    // Waits up to the given time for the runner to end; its exit once it has.
    std::function<std::optional<RunnerExit>(const Child&, std::chrono::milliseconds)> await;
    // Hands a runner that still runs to a background reaper.
    std::function<void(const Child&)> release;
};

inline constexpr std::chrono::milliseconds kPoll{500};
inline constexpr std::chrono::milliseconds kMinimiseDelay{1500};
inline constexpr std::chrono::seconds kAppearWindow{30};

SessionPorts system_session_ports();

struct SessionEnd {
    // The session was followed to its end.
    bool waited = false;
    // The runner's exit when it failed within the window the game has to appear and no game was there.
    std::optional<RunnerExit> failed_start;
};

// Whether a runner that ended with `exit` failed to start the game: a failing exit before the appear window has
// passed, with no game process in the table.
bool start_failed(const SessionPorts& ports, const RunnerExit& exit, std::chrono::steady_clock::time_point t0);

// Waits for the runner of the direct variants (the gamescope ones are watched while the table is followed), then
// follows the game in the process table. `seen_exit` is the runner's exit when it has already been reaped.
SessionEnd follow_session(const SessionPorts& ports, const Started& started, std::chrono::steady_clock::time_point t0,
                          std::optional<RunnerExit> seen_exit = std::nullopt);

}  // namespace launch
