// The game's Config.ini and the launcher's preferences file, and the check on values bound for line files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game_config/settings.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

namespace game_config {

using util::kConfigIni;
inline constexpr std::string_view kPrefsName = "quellmoor-launcher.conf";

// Refuses a value that holds CR, LF or NUL: written into a line-based file it would forge further lines.
// The error names the field ("invalid room: ...").
util::Status check_line_value(std::string_view field, std::string_view value);
// The text fields of the settings that go into line files (host as written, room, gamescope_args).
// Callers run it before writing anything, so a refused value leaves every file as it was.
util::Status check_settings(const Settings& s);

// The settings file `rel` beneath `dir`, read whole and bounded (util::read_bounded); none when it is missing or
// cannot be read. One that is there but refused (a link, a FIFO, a folder, too large) is logged with `op` as
// "{op}: file not read, defaults kept path={} error={}", so the player learns why the settings look reset.
std::optional<std::string> read_settings_file(const std::filesystem::path& dir, const std::filesystem::path& rel,
                                              std::string_view op);

// Rewrites FullScreen, Width and Height of game_dir/Config.ini in place, every other byte kept;
// writes the launcher's template when the file does not exist. A file that is there but cannot be read (a link,
// a FIFO, too large) fails with "read Config.ini: {}" and is left as it is.
util::Status write_config(const std::filesystem::path& game_dir, const Settings& s);
// The exact template written for a missing Config.ini (CRLF line ends).
std::string config_template(const Settings& s);
// The edit of an existing Config.ini's bytes.
std::string edit_config(std::string_view bytes, const Settings& s);

// The preferences file in the configuration folder; none when that folder is unknown.
std::optional<std::filesystem::path> prefs_path();
// The seven lines of the preferences file.
std::string prefs_text(const Settings& s);
// Writes the preferences file through the atomic write, keeping the file's permission bits. Only a refused value
// is reported; write failures are ignored.
util::Status write_prefs(const Settings& s);
// Overwrites the fields whose keys the preferences file holds; anything unreadable leaves `s` as it was.
void read_prefs(Settings& s);
// The parse behind read_prefs, on the file's text.
void apply_prefs_text(std::string_view text, Settings& s);

}  // namespace game_config
