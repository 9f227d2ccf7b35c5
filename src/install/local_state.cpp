// Local-state reset of the game folder, the account check, and the reset and uninstall commands.
#include "install/local_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <system_error>

#include "install/install.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/game_dirs.hpp"
#include "util/json.hpp"
#include "util/play_in_flight.hpp"
#include "util/read_bounded.hpp"
#include "util/text.hpp"
#include "util/tree_copy.hpp"

namespace install {

namespace fs = std::filesystem;

namespace {

// Compares the recorded account name with a given one, deletes the hook's leftovers from a game
// folder, and removes the whole data folder on uninstall. The reset opens the game folder and its
// hook folder once, gathers candidates from fixed names and from listings of both, then checks and
// deletes through those same descriptors, so renaming a folder meanwhile can't redirect a
// deletion.
constexpr std::array<std::string_view, 5> kFixedInBlocks = {util::kCredsFile, util::kAuthFailMarker, util::kLoadingIni,
                                                            util::kLoadingBmp, util::kQuickmatchLog};
// The closing dot matters: "zz_quickmatch.log.1" matches, while "zz_quickmatch.log" doesn't match
// this prefix.
constexpr std::string_view kRotatedLogPrefix = "zz_quickmatch.log.";

constexpr std::string_view kCloseGameFirst = "close the game first";
constexpr std::string_view kUninstallLog = "uninstall_game_data: removed the launcher-owned install + state";

using util::Fd;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Rotated hook logs (exact case) and hook files that keep their own state.
bool matches_reset_rule(const std::string& name) {
    return name.starts_with(kRotatedLogPrefix) || util::is_hook_file(name);
}

// Top-level names of an open folder that match the rule, in listing order.
std::vector<std::string> matching_names(int dir_fd) {
    std::vector<std::string> out;
    // closedir also closes the descriptor given to fdopendir, so a duplicate is listed and the
    // caller's `dir_fd` stays usable for the later fstatat and unlinkat. Both share one read
    // position: a second listing through `dir_fd` would start where this one ended.
    int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return out;
    DIR* d = ::fdopendir(dup);
    // A failed fdopendir leaves the descriptor with its caller, so it is closed by hand; after
    // success the guard does it.
    if (d == nullptr) {
        ::close(dup);
        return out;
    }
    std::unique_ptr<DIR, DirCloser> guard(d);
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // The rule is tested on the cleaned-up text, but the raw bytes are kept, since unlinkat
        // needs the name exactly as it is on disk.
        if (matches_reset_rule(util::lossy_utf8(name))) out.emplace_back(name);
    }
    return out;
}

// `dir_fd` is borrowed from the descriptors opened in reset_game_local_state, which must stay open
// while the list is used; `rel` serves only the report.
struct Candidate {
    int dir_fd;
    std::string name;
    std::string rel;
};

}  // namespace

bool account_changed(const fs::path& state_file, std::string_view name) {
    if (name.empty()) return false;
    auto text = util::read_bounded(state_file, util::kTextFileCap);
    // Text that the lossy conversion alters isn't valid UTF-8 and counts as unreadable, so a
    // damaged record never reports a change.
    if (!text || !*text || util::lossy_utf8(**text) != **text) return false;
    std::string_view stored = util::trim_space(**text);
    if (stored.empty()) return false;
    return !util::iequals_ascii(stored, name);
}

std::vector<std::string> reset_game_local_state(const fs::path& game_dir) {
    std::vector<std::string> removed;
    // The game folder itself may be a link the player made; below it nothing is followed.
    int game_fd = ::open(game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (game_fd < 0) return removed;
    Fd game(game_fd);
    // If the hook folder is absent or is itself a link, this open fails and the negative
    // descriptor skips both hook-folder steps; the game folder is still cleaned.
    int blocks_fd =
        ::openat(game.fd, std::string(util::kHookDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Fd blocks(blocks_fd);

    const std::string blocks_prefix = std::string(util::kHookDir) + "/";
    // The list is complete before the first deletion, so no folder changes while it is being read.
    std::vector<Candidate> candidates;
    if (blocks.fd >= 0) {
        for (std::string_view n : kFixedInBlocks) {
            candidates.push_back({blocks.fd, std::string(n), blocks_prefix + std::string(n)});
        }
    }
    candidates.push_back({game.fd, std::string(util::kQuickmatchLog), std::string(util::kQuickmatchLog)});
    for (std::string& n : matching_names(game.fd)) candidates.push_back({game.fd, n, n});
    if (blocks.fd >= 0) {
        for (std::string& n : matching_names(blocks.fd)) candidates.push_back({blocks.fd, n, blocks_prefix + n});
    }

    for (const Candidate& c : candidates) {
        struct stat st {};
        // A link to a regular file counts as one; unlinkat then removes the link, never its target.
        if (::fstatat(c.dir_fd, c.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        // A file that can't be deleted is passed over without ending the loop, and only real
        // removals are reported. Were a name listed twice, its second entry would fail fstatat and
        // not be reported again.
        if (::unlinkat(c.dir_fd, c.name.c_str(), 0) != 0) continue;
        removed.push_back(util::lossy_utf8(c.rel));
    }
    return removed;
}

util::Result<std::vector<std::string>> reset_local_state_cmd() {
    // This resolves to the launcher's clone, so the player's own install isn't touched.
    auto game = resolve_game_dir();
    if (!game) return util::fail(std::string(util::kGameFolderNotFound));
    std::vector<std::string> removed = reset_game_local_state(*game);
    util::log_line("reset_local_state: removed " + util::debug_list(removed));
    return removed;
}

UninstallOut uninstall_game_data_cmd() {
    UninstallOut out;
    // Tested before anything is removed, so a refused uninstall leaves the data folder whole.
    if (launch::PLAY_IN_FLIGHT.load()) {
        out.error = std::string(kCloseGameFirst);
        return out;
    }
    auto home = util::app_home();
    if (!home) {
        out.error = std::string(util::kNoHomeDir);
        return out;
    }
    std::error_code ec;
    // symlink_status doesn't follow links, so even a dangling link here goes to removal. A folder
    // already gone counts as success, while a failed status query isn't `not_found` and goes on to
    // the removal, which can report the error.
    if (fs::symlink_status(*home, ec).type() != fs::file_type::not_found) {
        if (auto st = util::remove_tree_nofollow(*home); !st) {
            out.error = "couldn't remove " + util::path_text(*home) + ": " + st.error();
            return out;
        }
    }
    util::log_line(kUninstallLog);
    out.ok = true;
    out.path = util::path_text(*home);
    return out;
}

}  // namespace install
