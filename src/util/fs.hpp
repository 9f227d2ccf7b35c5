// Data and configuration folders, the log, and the shared file routines.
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
inline constexpr std::string_view kAtomicTmp = ".atomic.tmp";
inline constexpr std::string_view kRepairTmp = ".repair.tmp";
inline constexpr std::string_view kDownloadTmp = ".download.tmp";
inline constexpr std::string_view kRebuildTmp = ".rebuild.tmp";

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

// Whole file into memory; the system's error text on failure.
Result<std::string> read_file(const fs::path& p);

// How write_via_tmp puts a file in place.
struct TmpWrite {
    unsigned mode = 0666;  // permission bits of the new file, before the umask
    // State and configuration files are flushed to disk before the rename (and their folder after it), so a
    // power cut never leaves them empty; game files need not be, the next sync heals them.
    bool flush = true;
    // A rename that fails over a read-only target is tried once more after adding the owner's write bit.
    bool retry_read_only = false;
    // A regular file already at the target passes its permission bits on to the new one, so replacing it whole
    // neither widens nor narrows what its owner set; `mode` then applies only to a file made afresh.
    bool keep_mode = false;
};
// Fills the open temporary file.
using TmpFill = std::function<Status(int fd)>;

// Writes through the temporary name `tmp` beside `target` and renames it over `target`; the target's folder must
// exist. The temporary file is created afresh (a link planted at its name is unlinked, never followed) and
// removed when a step fails.
Status write_via_tmp(const fs::path& target, const fs::path& tmp, const TmpWrite& how, const TmpFill& fill);
Status write_via_tmp(const fs::path& target, const fs::path& tmp, std::string_view bytes, const TmpWrite& how);
// Writes every byte to an open file (interrupted writes resumed); the system's error text on failure.
Status write_all(int fd, std::string_view bytes);

// Writes to target + ".atomic.tmp", flushed, then renames it over the target (read-only retry); creates the
// target's folder when missing.
Status atomic_write(const fs::path& target, std::string_view bytes);
// atomic_write into a folder that must already be there.
Status atomic_write_in_place(const fs::path& target, std::string_view bytes);
// atomic_write_in_place of a file whose owner may have set its permission bits: a file already there keeps them.
Status atomic_replace(const fs::path& target, std::string_view bytes);
// Copies content and mode through target + ".repair.tmp"; answers the byte count.
Result<std::uint64_t> copy_file_force(const fs::path& source, const fs::path& target);

using CopyProgress = std::function<void(std::uint32_t done, std::uint32_t total, const std::string& name)>;
Status copy_tree(const fs::path& source, const fs::path& target, std::uint32_t total, std::uint32_t& copied,
                 std::uint32_t& skipped, const CopyProgress& progress);
std::uint32_t count_files(const fs::path& dir);
bool is_game_dir(const fs::path& dir);
bool is_protected_dir(std::string_view name);
bool is_hook_file(std::string_view name);
std::uint32_t sweep_orphan_tmps(const fs::path& dir);
// The names of the entries of `dir` that `wanted` takes (none when the folder can't be read), all listed before
// the caller acts on any, so removing some cannot disturb the listing.
std::vector<std::string> names_in(const fs::path& dir, const std::function<bool(std::string_view)>& wanted);
bool safe_rel(std::string_view rel);

// Removes a file or a whole tree without ever following a symbolic link.
Status remove_tree_nofollow(const fs::path& p);

}  // namespace util
