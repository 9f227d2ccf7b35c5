// Starting the game client under Wine, Proton (umu-run) or gamescope.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/game_dirs.hpp"  // wine_prefix_of
#include "util/result.hpp"

namespace launch {

namespace fs = std::filesystem;

struct SpawnRequest {
    fs::path game_dir;
    fs::path exe;
    bool auto_login = false;
    bool skip_menus = false;
    bool gamescope = false;
    std::string gamescope_args;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool fullscreen = false;
    bool proton = false;
    std::int64_t close_delay = 6;
};

enum class Variant { Wine, GamescopeWine, Proton, GamescopeProton };

// What the machine looks like to the launch decision; the real one reads PATH, the environment and the disk.
struct Probe {
    std::function<bool(const std::string& program)> on_path;
    // An environment variable; none when unset (or, for most, not valid Unicode).
    std::function<std::optional<std::string>(const std::string& name)> env;
    // The Wine prefix recorded by the clone import (data folder/"wineprefix.path"), already checked.
    std::function<std::optional<fs::path>()> recorded_prefix;
    // The first GE-Proton build under HOME's compatibility-tools folders.
    std::function<std::optional<fs::path>(const fs::path& home)> proton_path;
    // Creates the Proton prefix folder; errors ignored.
    std::function<void(const fs::path& dir)> make_dir;
};

// The process to start, decided but not yet started.
struct LaunchPlan {
    Variant variant = Variant::Wine;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // added on top of the inherited environment
    bool direct = true;                                    // the caller waits for this process
};

// The derived hook values: "1"/"0".
std::string skip_menus_value(bool skip_menus);
std::string auto_login_value(bool auto_login, bool skip_menus);
std::string last_play_env_text(const SpawnRequest& req);

// The pure launch decision: the argv and added environment of the variant, or the failure message.
util::Result<LaunchPlan> plan_launch(const SpawnRequest& req, const Probe& probe);

Probe system_probe();

// A started runner the caller waits for.
struct Child {
    pid_t pid = -1;
};

// Sets ORVANE_CLOSE_DELAY for later children, writes launcher_last_play.env, starts the chosen variant.
// Success carries the child for the direct variants (wine, umu-run) and nothing for the gamescope ones.
util::Result<std::optional<Child>> spawn_game(const SpawnRequest& req);
util::Result<std::optional<Child>> spawn_game(const SpawnRequest& req, const Probe& probe);

// Waits for a started child; a failed wait counts as an exit.
void wait_child(const Child& child);

}  // namespace launch
