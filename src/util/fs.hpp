// Data and configuration folders, the log, and the shared file routines: reads, error texts, names and tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppDirName = "QuellmoorVantor";
inline constexpr std::string_view kLogName = "launcher.log";
inline constexpr std::uintmax_t kLogLimit = 262144;
inline constexpr std::string_view kExe = "OrvaneMP.exe";
inline constexpr std::string_view kExeWindowed = "OrvaneMP_Windowed.exe";

// Files and folders that several modules read or write.
inline constexpr std::string_view kHookDir = "BuildingBlocks";
inline constexpr std::string_view kArenaIni = "arena_link.ini";
inline constexpr std::string_view kCredsFile = "zz_quickmatch.creds";
inline constexpr std::string_view kQuickmatchLog = "zz_quickmatch.log";
inline constexpr std::string_view kAuthFailMarker = "zz_quickmatch.authfail";
inline constexpr std::string_view kLoadingIni = "zz_loading.ini";
inline constexpr std::string_view kLoadingBmp = "zz_loading.bmp";
inline constexpr std::string_view kConfigIni = "Config.ini";
inline constexpr std::string_view kAccountStateName = "account.state";
inline constexpr std::string_view kInstallStateName = "install.state";
inline constexpr std::string_view kVerifyReportName = "verify.report";
inline constexpr std::string_view kWinePrefixName = "wineprefix.path";

// Answers several modules give.
inline constexpr std::string_view kGameFolderNotFound = "game folder not found";
inline constexpr std::string_view kNoHomeDir = "no home dir";

// The data folder ($LOCALAPPDATA, $XDG_DATA_HOME, ~/.local/share)/QuellmoorVantor; not created. An empty
// variable counts as unset; a relative value stays relative.
std::optional<fs::path> app_home();
// The configuration folder: $APPDATA, $XDG_CONFIG_HOME or ~/.config; not created; empty counts as unset.
std::optional<fs::path> cfg_home();

// A UTC moment split into the proleptic Gregorian calendar.
struct UtcParts {
    std::int64_t year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};
// Whole Unix seconds (negative counts as 0) to calendar parts.
UtcParts utc_parts(std::int64_t unix_seconds);

// "YYYY-MM-DD hh:mm:ss" + "Z" for whole Unix seconds (negative counts as 0).
std::string utc_stamp_at(std::int64_t unix_seconds);
std::string utc_stamp();
// Appends one stamped line to launcher.log; best effort, never fails. Writes only into a regular file: a link or
// a FIFO at the name is left alone and the line dropped.
void log_line(std::string_view message);

// The error text of the system for errno-style codes ("No such file or directory (os error 2)").
std::string sys_error(int err);
std::string sys_error(const std::error_code& ec);

// Whole file into memory; the system's error text on failure. Only for the system's own files (those of /proc):
// a file of the game folder or of the launcher's folders goes through read_bounded (util/read_bounded.hpp).
Result<std::string> read_file(const fs::path& p);

// Writes every byte to an open file (interrupted writes resumed); the system's error text on failure.
Status write_all(int fd, std::string_view bytes);

std::uint32_t count_files(const fs::path& dir);
bool is_game_dir(const fs::path& dir);
bool is_protected_dir(std::string_view name);
bool is_hook_file(std::string_view name);
// The names of the entries of `dir` that `wanted` takes (none when the folder can't be read), all listed before
// the caller acts on any, so removing some cannot disturb the listing.
std::vector<std::string> names_in(const fs::path& dir, const std::function<bool(std::string_view)>& wanted);
bool safe_rel(std::string_view rel);

}  // namespace util
