// Repair of the required retail files from the player's own install.
#include "content/repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "content/content.hpp"
#include "content/verify.hpp"
#include "util/beneath.hpp"
#include "util/fs.hpp"
#include "util/game_dirs.hpp"
#include "util/json.hpp"
#include "util/tree_copy.hpp"

namespace content {
namespace {

namespace fs = std::filesystem;

VerifyReport check(const fs::path& game_dir, const std::vector<RequiredFile>& required,
                   const std::vector<std::string>& required_dirs) {
    HashCache cache = HashCache::load(std::nullopt);
    return verify_install_core(game_dir, {}, required, required_dirs, cache, true);
}

}  // namespace

RepairLists repair_required_core(const fs::path& game_dir, const std::optional<fs::path>& source,
                                 const std::vector<RequiredFile>& required,
                                 const std::vector<std::string>& required_dirs) {
    RepairLists out;
    VerifyReport before = check(game_dir, required, required_dirs);
    // Every write is opened beneath the game folder without following a link: a linked folder inside it
    // cannot carry a copy elsewhere, and such an entry stays broken.
    auto root = util::open_root(game_dir);
    // The player's install is read the same way: each entry opened once beneath it, through no link, without
    // waiting on a FIFO, and judged by what was opened; a link there is not taken for the file or folder.
    auto from = source ? util::open_root(*source) : util::Result<util::Fd>(util::fail("no install"));
    if (from && root) {
        std::vector<std::string> files = before.required_missing;
        files.insert(files.end(), before.required_corrupt.begin(), before.required_corrupt.end());
        for (const std::string& rel : files) {
            auto in = util::open_beneath(from->fd, rel, O_RDONLY | O_NONBLOCK);
            struct stat st {};
            if (!in || ::fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto parent = util::open_parent_beneath(root->fd, rel, true);  // folders 0777 before the umask
            if (parent && util::copy_opened_file_at(in->fd, st, parent->dir.fd, parent->name, util::CopyHow{})) {
                out.copied.push_back(rel);
            }
        }
        for (const std::string& rel : before.dirs_missing) {
            auto in = util::open_beneath(from->fd, rel, O_RDONLY | O_DIRECTORY);
            if (!in) continue;
            std::uint32_t copied = 0;
            std::uint32_t skipped = 0;
            auto dir = util::make_dirs_beneath(root->fd, rel);
            if (!dir) continue;
            auto st = util::copy_opened_tree_at(in->fd, dir->fd, 0, copied, skipped, {}, util::CopyHow{});
            if (st && copied >= 1) out.copied.push_back(rel + "/ (" + std::to_string(copied) + " files)");
        }
    }
    VerifyReport after = check(game_dir, required, required_dirs);
    out.still_broken = after.required_missing;
    out.still_broken.insert(out.still_broken.end(), after.required_corrupt.begin(), after.required_corrupt.end());
    for (const std::string& d : after.dirs_missing) out.still_broken.push_back(d + "/");
    return out;
}

RepairOut repair_required_cmd(const WindowedRebuild& rebuild) {
    RepairOut out;
    auto game_dir = install::resolve_game_dir();
    if (!game_dir) {
        out.error = std::string(util::kGameFolderNotFound);
        return out;
    }
    auto source = install::resolve_original_dir();
    auto [required, required_dirs] = bundled_required();
    RepairLists lists = repair_required_core(*game_dir, source, required, required_dirs);
    if (rebuild) rebuild(*game_dir);
    if (auto home = util::app_home()) {
        std::error_code ec;
        fs::remove(*home / kVerifyStateName, ec);
    }
    util::log_line("repair_required: seed=" + util::debug_opt_path(source) + " copied=" +
                   util::debug_list(lists.copied) + " still_broken=" + util::debug_list(lists.still_broken));
    out.ok = lists.still_broken.empty();
    out.copied = std::move(lists.copied);
    out.still_broken = std::move(lists.still_broken);
    if (!source) out.error = std::string(kOriginalNotFound);
    return out;
}

}  // namespace content
