// The clone import: the player's install copied into the launcher's own game folder, checked and recorded.
#include "install/import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "content/required.hpp"
#include "content/verify.hpp"
#include "install/install.hpp"
#include "install/windowed.hpp"
#include "util/beneath.hpp"
#include "util/game_dirs.hpp"
#include "util/json.hpp"
#include "util/read_bounded.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"
#include "util/tree_copy.hpp"

namespace install {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kGapsNamed = 6;

std::string drive_root_text(const std::string& src) {
    return "your game files sit at the top of a drive (" + src +
           ") \u2014 the launcher won't copy a whole drive. Move the game into its own folder (e.g. " + src +
           "Orvane), then restart the launcher and click IMPORT GAME FILES to pick that folder.";
}

std::string incomplete_exe_text(std::uint32_t skipped) {
    return "import incomplete \u2014 the game's main program couldn't be copied (" + std::to_string(skipped) +
           " item(s) skipped). If your game is installed at a drive root (e.g. E:\\), move it into a subfolder "
           "such as E:\\Orvane and click Retry.";
}

std::string incomplete_copy_text(const std::vector<std::string>& gaps) {
    std::string named;
    for (std::size_t i = 0; i < gaps.size() && i < kGapsNamed; ++i) {
        if (i != 0) named += ", ";
        named += gaps[i];
    }
    std::string more = gaps.size() > kGapsNamed ? " (+" + std::to_string(gaps.size() - kGapsNamed) + " more)" : "";
    return "your game copy is incomplete \u2014 it is missing: " + named + more +
           ". The launcher can't build a working install from it. Get a complete copy of the game (see our "
           "Discord) and import again.";
}

std::string holds_data_text(const fs::path& src, const fs::path& home) {
    return "the folder " + util::path_text(src) + " holds the launcher's own data folder (" + util::path_text(home) +
           ") \u2014 pick the game's own folder instead.";
}

std::string inside_clone_text(const fs::path& src, const fs::path& clone) {
    return "the folder " + util::path_text(src) + " lies inside the launcher's copy of the game (" +
           util::path_text(clone) + ") \u2014 pick the game's own folder instead.";
}

std::string no_space_text(const fs::path& folder) {
    return "Not enough free disk space in " + util::path_text(folder) + " to copy the game.";
}

// The folder an earlier launcher version recorded in "clone.state": the text before the first "|".
std::optional<fs::path> clone_state_source(const fs::path& file) {
    auto text = util::read_bounded(file, util::kTextFileCap);
    if (!text || !*text || util::lossy_utf8(**text) != **text) return std::nullopt;
    std::string_view head = **text;
    head = head.substr(0, head.find('|'));
    head = util::trim_space(head);
    if (head.empty()) return std::nullopt;
    return fs::path(std::string(head));
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? p.lexically_normal() : r;
}

// Removes the staging folder unless the copy got as far as renaming it into place.
struct StagingGuard {
    int data;
    bool armed = true;
    ~StagingGuard() {
        if (armed) (void)util::remove_tree_at(data, std::string(kStagingName));
    }
};

// The copy into a staging folder beside the clone, renamed into place only once the completeness check passed,
// so an interrupted or failed import never leaves a folder that counts as the game. Every write is opened
// beneath the data folder without following a link; whatever goes wrong, the staging folder is gone afterwards.
// The copy's workers have all stopped by the time it returns, so none writes into a staging folder being removed.
util::Status copy_staged(const fs::path& home, const fs::path& clone, const fs::path& source,
                         const std::vector<content::RequiredFile>& required,
                         const std::vector<std::string>& required_dirs, const util::CopyProgress& progress,
                         unsigned workers) {
    auto copy_error = [&home](const std::string& error) {
        return util::fail(util::is_out_of_space(error) ? no_space_text(home) : "import copy: " + error);
    };
    std::error_code ec;
    fs::create_directories(home, ec);
    auto data = util::open_root(home);
    if (!data) return copy_error(data.error());
    // A folder left by an earlier failed import, and the staging folder of an interrupted one, go first.
    const std::string clone_name = clone.filename().native();
    const std::string staging_name(kStagingName);
    (void)util::remove_tree_at(data->fd, clone_name);
    (void)util::remove_tree_at(data->fd, staging_name);

    if (::mkdirat(data->fd, staging_name.c_str(), 0777) != 0) return copy_error(util::sys_error(errno));
    StagingGuard guard{data->fd};
    auto staging = util::open_beneath(data->fd, staging_name, O_PATH | O_DIRECTORY);
    if (!staging) return copy_error(staging.error());
    std::uint32_t total = util::count_files(source);
    std::uint32_t copied = 0;
    std::uint32_t skipped = 0;
    if (progress) progress(0, total, "");
    if (auto st = util::copy_tree_at(source, staging->fd, total, copied, skipped, progress,
                                     util::CopyHow{.fresh = true, .stop_when_full = true, .workers = workers});
        !st) {
        return copy_error(st.error());
    }
    util::log_line("import_game: copied " + std::to_string(copied) + "/" + std::to_string(total) + ", skipped " +
                   std::to_string(skipped) + ", src=" + util::debug_path(source));
    const fs::path staging_path = home / kStagingName;
    if (!util::is_game_dir(staging_path)) return util::fail(incomplete_exe_text(skipped));

    content::HashCache cache = content::HashCache::load(std::nullopt);
    content::VerifyReport r = content::verify_install_core(staging_path, {}, required, required_dirs, cache, true);
    std::vector<std::string> gaps = r.required_missing;
    gaps.insert(gaps.end(), r.dirs_missing.begin(), r.dirs_missing.end());
    if (!gaps.empty()) {
        util::log_line("import_game: source incomplete \u2014 missing " + util::debug_list(gaps));
        return util::fail(incomplete_copy_text(gaps));
    }
    if (::renameat(data->fd, staging_name.c_str(), data->fd, clone_name.c_str()) != 0) {
        return copy_error(util::sys_error(errno));
    }
    guard.armed = false;
    return util::ok();
}

}  // namespace

bool path_within(const fs::path& inner, const fs::path& outer) {
    fs::path in = resolved(inner);
    fs::path out = resolved(outer);
    auto i = in.begin();
    for (auto o = out.begin(); o != out.end(); ++o, ++i) {
        if (o->empty()) continue;  // the empty last part of a path ending in "/"
        if (i == in.end() || *i != *o) return false;
    }
    return true;
}

void write_install_state_at(const std::optional<fs::path>& file, const fs::path& source) {
    if (!file) return;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::int64_t secs = now.count() > 0 ? now.count() : 0;
    (void)util::atomic_write(*file, "source=" + util::path_text(source) + "\nimported=" + std::to_string(secs) + "\n");
}

util::Result<fs::path> import_game(const util::CopyProgress& progress, unsigned copy_workers) {
    auto home = util::app_home();
    if (!home) return util::fail(std::string(util::kNoHomeDir));
    const fs::path clone = *home / "game";
    std::optional<fs::path> source;
    if (util::is_game_dir(clone)) {
        source = resolve_original_dir();
        if (!source) source = clone_state_source(*home / kCloneStateName);
    } else {
        source = resolve_original_dir();
    }
    auto [required, required_dirs] = content::bundled_required();
    const fs::path state_file = clone.parent_path() / kInstallStateName;

    if (util::is_game_dir(clone)) {
        if (auto data = util::open_root(*home)) (void)util::remove_tree_at(data->fd, std::string(kStagingName));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(state_file, ec))) {
            write_install_state_at(state_file, source ? *source : clone);
            (void)rebuild_windowed_exe(clone);
        }
    } else {
        if (!source) return util::fail(std::string(util::kGameFolderNotFound));
        const std::string src_text = util::path_text(*source);
        if (!source->has_relative_path()) return util::fail(drive_root_text(src_text));
        // Copying a folder into itself never ends, and the clean-up below would delete the player's files.
        if (path_within(*home, *source)) return util::fail(holds_data_text(*source, *home));
        if (path_within(*source, clone)) return util::fail(inside_clone_text(*source, clone));
        const fs::path staging = *home / kStagingName;
        if (path_within(*source, staging)) return util::fail(inside_clone_text(*source, staging));

        const unsigned workers = copy_workers != 0 ? copy_workers : util::default_copy_workers();
        auto staged = copy_staged(*home, clone, *source, required, required_dirs, progress, workers);
        if (!staged) return util::fail(staged.error());
        (void)rebuild_windowed_exe(clone);
        write_install_state_at(state_file, *source);
    }

    if (source) {
        if (auto prefix = launch::wine_prefix_of(*source)) {
            (void)util::atomic_write(*home / kWinePrefixName, util::path_text(*prefix));
        }
    }
    // A state write cut off part-way (the launcher killed) leaves its temporary file in the data folder, where the
    // verification's sweep never looks, and an import over a clone whose state file is there writes nothing that
    // would replace it: each import clears them, all but those another launcher is still writing.
    if (auto data = util::open_root(*home)) {
        (void)util::sweep_tmps_beneath(
            data->fd, util::SweepRule{.is_tmp = [](std::string_view n) { return n.ends_with(util::kAtomicTmp); },
                                      .kept = {},
                                      .recursive = false});
    }
    return clone;
}

CloneOut prepare_clone_cmd(util::AppHandle& handle) {
    util::log_line("prepare_clone: start original=" + util::debug_opt_path(resolve_original_dir()));
    auto result = import_game([&handle](std::uint32_t done, std::uint32_t total, const std::string& file) {
        try {
            handle.emit(std::string(kCloneProgressEvent), util::OJson(util::Progress{done, total, file}));
        } catch (...) {
            // The page may be gone; the copy goes on.
        }
    });
    CloneOut out;
    if (!result) {
        util::log_line("prepare_clone: FAILED: " + result.error());
        out.error = result.error();
        return out;
    }
    util::log_line("prepare_clone: ok dir=" + util::debug_path(*result));
    out.ok = true;
    out.dir = util::path_text(*result);
    return out;
}

}  // namespace install
