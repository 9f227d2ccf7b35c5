// Starting the game client under Wine, Proton (umu-run) or gamescope.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/game_dirs.hpp"  // wine_prefix_of
#include "util/output_tail.hpp"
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

// A started runner, with the tail of what it writes to its standard error (none when that could not be caught).
struct Child {
    pid_t pid = -1;
    std::shared_ptr<util::OutputTail> errors;
};

// What a start hands back: the runner, and whether the session waits for it to end (wine, umu-run) or only
// watches it until the game is there (the gamescope variants).
struct Started {
    Child runner;
    bool direct = true;
};

// How a runner ended, as waitpid tells it; a wait that failed counts as a plain exit.
struct RunnerExit {
    int status = 0;
    // Ended with a status other than 0, or by a signal.
    [[nodiscard]] bool failed() const;
    // "status=N" or "signal=N", for the log.
    [[nodiscard]] std::string text() const;
};

// The bytes of a runner's standard error the launcher keeps, and the longest line it shows of them.
inline constexpr std::size_t kErrorTailBytes = 4096;
inline constexpr std::size_t kErrorLineMax = 200;

// The last line of a runner's error output that has anything to read in it, fit for a one-line notice: escape
// sequences and control characters dropped, bytes that are not UTF-8 replaced, cut to kErrorLineMax bytes.
std::optional<std::string> last_error_line(std::string_view output);

// Sets ORVANE_CLOSE_DELAY for later children, writes launcher_last_play.env, starts the chosen variant with its
// standard error caught in a bounded tail (and passed on to the launcher's own).
util::Result<Started> spawn_game(const SpawnRequest& req);
util::Result<Started> spawn_game(const SpawnRequest& req, const Probe& probe);

// Waits for a started child and reaps it.
RunnerExit wait_child(const Child& child);
// Waits up to `limit` for the child to end (zero: only looks); its exit once it has ended and been reaped.
std::optional<RunnerExit> await_child(const Child& child, std::chrono::milliseconds limit);
// Leaves a child that still runs to a background reaper, so it never lingers as a zombie.
void release_child(const Child& child);

}  // namespace launch
