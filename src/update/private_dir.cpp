// The sweep of the private folders earlier launchers' self-updates left behind.
#include "update/private_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "util/beneath.hpp"
#include "util/env.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/tmp_file.hpp"
#include "util/tree_copy.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;

// Names of the right form are listed first, and each entry must then pass checks of type, owner,
// identity and lock before its tree is removed. An entry that fails a check is skipped and the
// sweep goes on. The count covers only removals that succeeded.
constexpr std::size_t kMkdtempLetters = 6;

}  // namespace

fs::path update_tmp_base() {
    auto tmpdir = util::env_get("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmpdir && !tmpdir->empty() ? fs::path(*tmpdir) : fs::path("/tmp");
}

bool is_update_dir_name(std::string_view name) {
    if (!name.starts_with(kUpdateDirPrefix)) return false;
    name.remove_prefix(kUpdateDirPrefix.size());
    // With the prefix gone, "a1B2c3" passes, while "a1B2c" (five characters) and "a1B2c_" do not.
    return name.size() == kMkdtempLetters && std::ranges::all_of(name, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

std::uint32_t sweep_update_dirs(const fs::path& base) {
    util::Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return 0;
    const std::vector<std::string> names = util::names_in(base, is_update_dir_name);
    std::uint32_t removed = 0;
    for (const std::string& name : names) {
        struct stat st {};
        // Not following links makes a symbolic link report itself, so it fails the directory test.
        if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        util::Fd sub(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        // The name may have come to mean another folder since fstatat; comparing the two ties the
        // owner check to the folder opened here.
        if (sub.fd < 0 || ::fstat(sub.fd, &opened) != 0 || !util::same_file(st, opened)) continue;
        // A running update of an earlier launcher holds its folder's lock until the folder is gone.
        if (util::flock_retry(sub.fd, LOCK_EX | LOCK_NB) != 0) continue;
        // `sub` is still open, so its lock is held during the removal.
        if (util::remove_tree_at(dir.fd, name)) ++removed;
    }
    return removed;
}

}  // namespace update
