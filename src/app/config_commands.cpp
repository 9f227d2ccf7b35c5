// The settings commands of the page: load (everything the page needs at start), save, set_textures.
#include <string>

#include "app/app.hpp"
#include "build_config.hpp"
#include "game_config/game_config.hpp"
#include "util/fs.hpp"
#include "util/game_dirs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace app {
namespace {

// Exactly 75 bytes: the dash is U+2014.
constexpr std::string_view kHdMissing =
    "HD texture pack isn't installed \u2014 run \"Check for updates\" to download it.";

}  // namespace

// Collects what the page needs and has no failure result: a lookup that finds nothing leaves its
// field at the default, so without a monitor native stays {0, 0}, and without a game folder found
// stays false.
LoadResult load(util::AppHandle& handle) {
    LoadResult r;
    if (auto m = handle.primary_monitor()) r.native = {m->width, m->height};
    r.gamescope_available = util::on_path("gamescope");
    r.proton_available = util::on_path("umu-run");
    if (auto home = util::app_home()) r.cloned = util::is_game_dir(*home / "game");
    if (auto original = install::resolve_original_dir()) {
        r.original_dir = util::path_text(*original);
        // Needs r.cloned to be set already; with the clone test moved below, an existing clone
        // would still be reported as needed.
        r.needs_clone = !r.cloned;
    }
    if (auto game_dir = install::resolve_game_dir()) {
        // This assignment replaces the whole settings record, so the texture flag and the
        // preferences have to be filled in after it or they would be overwritten.
        r.settings = game_config::read_settings(*game_dir);
        r.settings.hd_textures = game_config::current_texture_set(*game_dir) == game_config::kSetHd;
        game_config::read_prefs(r.settings);
        r.found = true;
        r.game_dir = util::path_text(*game_dir);
        r.hd_available = game_config::hd_available(*game_dir);
    } else {
        // The preferences do not depend on a game folder, so they are read in this branch too.
        game_config::read_prefs(r.settings);
    }
    // Runs after both branches because it takes the width and height just read, or the defaults of
    // Settings when no folder was found.
    r.resolutions = game_config::resolution_list(r.settings.width, r.settings.height);
    r.version = std::string(util::kVersion);
    return r;
}

util::Status save(const game_config::Settings& settings) {
    auto game_dir = install::resolve_game_dir();
    if (!game_dir) return util::fail(std::string(util::kGameFolderNotFound));
    // Checked up front so that a refused value leaves every file as it was.
    if (auto st = game_config::check_settings(settings); !st) return st;
    // The first failing write ends the save, so when the config or arena write fails, the gamepad
    // file and the preferences are left untouched.
    if (auto st = game_config::write_config(*game_dir, settings); !st) return st;
    if (auto st = game_config::write_arena(*game_dir, settings, std::nullopt); !st) return st;
    game_config::write_gamepad_ini(*game_dir, settings.gamepad);
    (void)game_config::write_prefs(settings);
    // Reached even if the preferences could not be written, since that result is dropped.
    return util::ok();
}

util::Status set_textures(bool hd) {
    auto game_dir = install::resolve_game_dir();
    if (!game_dir) return util::fail(std::string(util::kGameFolderNotFound));
    if (!game_config::hd_available(*game_dir)) return util::fail(std::string(kHdMissing));
    return game_config::apply_textures(*game_dir, hd);
}

}  // namespace app
