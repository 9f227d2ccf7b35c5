// Following a started game session until it ends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "launch/spawn.hpp"

namespace launch {

// Time and the process table as the session follower sees them; tests pass fast fakes.
struct SessionPorts {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // True while a process other than the launcher has "orvanemp" in its command line.
    std::function<bool()> game_running;
    std::function<void(const Child&)> wait;
};

inline constexpr std::chrono::milliseconds kPoll{500};
inline constexpr std::chrono::milliseconds kMinimiseDelay{1500};
inline constexpr std::chrono::seconds kAppearWindow{30};

SessionPorts system_session_ports();

// Waits for the child (when there is one), then follows the game in the process table.
// Answers whether the session was followed to its end ("waited").
bool follow_session(const SessionPorts& ports, const std::optional<Child>& child,
                    std::chrono::steady_clock::time_point t0);

}  // namespace launch
