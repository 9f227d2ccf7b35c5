// Application commands: load, save, locate, restart, open_url, menu_init, set_textures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game_config/settings.hpp"
#include "util/app_handle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace app {

// Declares the records and entry points behind the page's commands. The defaults of LoadResult and
// MenuInit describe the case where no game folder was resolved, so a partly filled record is
// already a valid answer, and to_json turns it into an object. Commands that can fail return
// util::Status, while those that need the desktop reach it through the util::AppHandle passed in.
struct LoadResult {
    bool found = false;
    std::optional<std::string> game_dir;
    game_config::Settings settings;
    std::array<std::int64_t, 2> native{0, 0};
    std::vector<std::array<std::uint32_t, 2>> resolutions;
    bool hd_available = false;
    bool gamescope_available = false;
    bool proton_available = false;
    std::string version;
    bool cloned = false;
    // True only when an original install was found and the clone was not, so it never holds
    // together with cloned.
    bool needs_clone = false;
    std::optional<std::string> original_dir;
};
void to_json(util::OJson& j, const LoadResult& r);

struct MenuInit {
    bool found = false;
    std::optional<std::string> game_dir;
    std::optional<std::string> textures_dir;
    std::string host;
};
void to_json(util::OJson& j, const MenuInit& r);

LoadResult load(util::AppHandle& handle);
util::Status save(const game_config::Settings& settings);
std::optional<std::string> locate(util::AppHandle& handle);
void restart(util::AppHandle& handle);
util::Status open_url(util::AppHandle& handle, const std::string& url);
MenuInit menu_init();
util::Status set_textures(bool hd);

}  // namespace app
