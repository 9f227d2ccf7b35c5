// The play job: write what the game reads, start it, follow the session, restore the window.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "game_config/settings.hpp"
#include "launch/launch.hpp"
#include "launch/session.hpp"
#include "launch/spawn.hpp"
#include "util/app_handle.hpp"
#include "util/json.hpp"

namespace launch {

inline constexpr const char* kAlreadyRunning = "the game is already launching or running";
inline constexpr std::int64_t kDefaultCloseDelay = 6;
// The answer when the runner ended before the game appeared; the runner's last error line follows after ": ".
inline constexpr const char* kCouldNotStart = "The game could not start";
// How long the runner's last words may take to come through its pipe once it has ended.
inline constexpr std::chrono::milliseconds kErrorSettle{500};

struct PlayArgs {
    game_config::Settings settings;
    bool windowed = false;
    std::string username;
    std::string ticket;
    std::string element;
    std::string party;
};

struct PlayPorts {
    SessionPorts session;
    std::function<util::Result<Started>(const SpawnRequest&)> spawn;
    // The gateway's /launcher/client-config reply (or its failure object).
    std::function<util::Json(const std::string& host)> client_config;
};

PlayPorts system_play_ports();

// "close_delay_s" when it is an integer that fits 64 bits, else 6.
std::int64_t close_delay_from(const util::Json& reply);
// The nation the loading file names for an element: Fire, Water, Earth, Air, else empty.
std::string nation_of(std::string_view element);
// What the player is told when the runner ended before the game appeared, from its last error line (if any).
std::string could_not_start(const std::optional<std::string>& last_line);

util::Result<PlayOut> play(util::AppHandle& handle, const PlayArgs& args, const PlayPorts& ports);

}  // namespace launch
