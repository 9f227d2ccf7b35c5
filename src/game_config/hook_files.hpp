// The files the game-side hooks read in BuildingBlocks: arena_link.ini, zz_quickmatch.ini and .creds,
// zz_loading.ini, zz_gamepad.ini.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game_config/settings.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

namespace game_config {

using util::kArenaIni;
using util::kHookDir;
inline constexpr std::string_view kQuickmatchIni = "zz_quickmatch.ini";
using util::kCredsFile;
using util::kLoadingBmp;
using util::kLoadingIni;
inline constexpr std::string_view kGamepadIni = "zz_gamepad.ini";

// A name and a port to its addresses as text (IPv4 dotted, IPv6 in standard form), in the resolver's
// order; empty when the lookup fails. Blocks its caller.
using Resolver = std::function<std::vector<std::string>(const std::string& name, std::uint16_t port)>;
// The system resolver (getaddrinfo).
std::vector<std::string> system_resolve(const std::string& name, std::uint16_t port);

// The server entry for a host as the page holds it: trimmed; an address literal as it is; a name that
// resolves as its first IPv4 address, else its first address; anything else unchanged.
std::string server_address(std::string_view host, const Resolver& resolve);

// Writes host, room code, queue and, when given (even empty), the ticket into arena_link.ini,
// keeping the file's other lines. The file is created 0600: it holds the game ticket.
// Refuses host, room or ticket holding CR, LF or NUL before writing anything. A file that is there but cannot be
// read (a link, a FIFO, a folder, too large) fails with "read arena_link.ini: {}" and is left as it is.
util::Status write_arena(const std::filesystem::path& game_dir, const Settings& s,
                         const std::optional<std::string>& ticket, const Resolver& resolve = system_resolve);

// The INI line editor of arena_link.ini: sets `key` in `section` (lower case), replacing every
// matching line of the section, else inserting after the section's last non-empty line, else
// appending the section.
void ini_set(std::vector<std::string>& lines, std::string_view section, std::string_view key, std::string_view value);
// Text into lines at line feeds, a CR before each line feed dropped; a final line feed adds no line.
std::vector<std::string> split_lines(std::string_view text);

// The key set the hook's quick-match file receives for the three wishes, in the order written.
std::vector<std::pair<std::string_view, std::string_view>> quickmatch_keys(bool sign_in, bool have_creds, bool queue);
// Edits an existing zz_quickmatch.ini (never creates it); failures are ignored, a file that cannot be read logged.
void write_quickmatch(const std::filesystem::path& game_dir, bool sign_in, bool have_creds, bool queue);

// "username={}\nticket={}\n" into zz_quickmatch.creds, created 0600; nothing when either is empty.
// Refuses values holding CR, LF or NUL; write failures are ignored.
util::Status write_game_creds(const std::filesystem::path& game_dir, std::string_view username,
                              std::string_view ticket);
void clear_game_creds(const std::filesystem::path& game_dir);

// zz_loading.ini for the hook's loading screen. Refuses values holding CR, LF or NUL; write failures
// are ignored.
util::Status write_loading(const std::filesystem::path& game_dir, std::string_view element, std::string_view name,
                           std::string_view nation, std::string_view party, std::string_view room);
// Removes zz_loading.ini and zz_loading.bmp.
void clear_loading(const std::filesystem::path& game_dir);

// Sets enabled=1/0 in the [gamepad] section of zz_gamepad.ini, replaced through the atomic write (its folder is
// not created, its permission bits kept); failures ignored. A file that is there but cannot be read is left as it
// is, and logged.
void write_gamepad_ini(const std::filesystem::path& game_dir, bool enabled);
// The new zz_gamepad.ini for the current text (none when the file could not be read as text).
std::string gamepad_text(const std::optional<std::string>& current, bool enabled);

// Every text a launch writes into the line files (the settings' texts, the account name, the ticket,
// the element and the party), checked up front so that a refused value leaves every file as it was.
util::Status check_play_values(const Settings& s, std::string_view username, std::string_view ticket,
                               std::string_view element, std::string_view party);

// The atomic write for files that hold a secret: the temporary file is 0600 from its creation on,
// so the target never exists with wider rights.
util::Status write_private(const std::filesystem::path& target, std::string_view bytes);

}  // namespace game_config
