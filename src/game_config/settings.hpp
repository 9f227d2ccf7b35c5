// The launcher's one settings record and its JSON forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace game_config {

struct Settings {
    std::string host;
    std::string room;
    std::uint32_t queue = 4;
    bool fullscreen = true;
    std::uint32_t width = 1440;
    std::uint32_t height = 1080;
    bool hd_textures = false;
    bool gamescope = false;
    std::string gamescope_args;
    bool skip_menu = false;
    bool instant_queue = false;
    bool proton = false;
    bool gamepad = false;

    bool operator==(const Settings&) const = default;
};

// The object form or the array form; the error is the reader's message ("missing field `queue`").
util::Result<Settings> settings_from_json(const util::Json& j);
void to_json(util::OJson& j, const Settings& s);

// Rebuilds the game-side fields from Config.ini and BuildingBlocks/arena_link.ini; never fails.
Settings read_settings(const std::filesystem::path& game_dir);

}  // namespace game_config
