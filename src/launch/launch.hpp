// The play command: the game session under Wine, Proton or gamescope.
#pragma once

#include <optional>
#include <string>

#include "game_config/settings.hpp"
#include "util/app_handle.hpp"
#include "util/json.hpp"
#include "util/play_in_flight.hpp"
#include "util/result.hpp"

namespace launch {

// Carries the outcome of a play job to the page: play_cmd blocks until the game session has ended,
// then its PlayOut goes through to_json, while a launch that fails comes back as an error without
// one.
struct PlayOut {
    bool authfail = false;
    bool waited = false;
};
void to_json(util::OJson& j, const PlayOut& r);

util::Result<PlayOut> play_cmd(util::AppHandle& handle, game_config::Settings settings, bool windowed,
                               std::optional<std::string> username, std::optional<std::string> ticket,
                               std::optional<std::string> element, std::optional<std::string> party);

}  // namespace launch
