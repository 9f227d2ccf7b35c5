// The self-update's private folders: made and locked, and swept once no update holds them.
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

namespace update {
namespace {

namespace fs = std::filesystem;

// A sweep elsewhere can take a folder in the moment between its mkdtemp and its flock; then a fresh one is made.
constexpr int kMakeAttempts = 3;
constexpr std::size_t kMkdtempLetters = 6;

}  // namespace

fs::path update_tmp_base() {
    auto tmpdir = util::env_get("TMPDIR");
    return tmpdir && !tmpdir->empty() ? fs::path(*tmpdir) : fs::path("/tmp");
}

std::optional<HeldDir> make_update_dir(const fs::path& base) {
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        std::string tmpl = (base / (std::string(kUpdateDirPrefix) + std::string(kMkdtempLetters, 'X'))).string();
        if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
        util::Fd dir(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.fd < 0) continue;
        if (util::flock_retry(dir.fd, LOCK_EX) != 0) {
            ::rmdir(tmpl.c_str());
            return std::nullopt;
        }
        // Still ours only when the name still leads to the folder that was locked, and it was not removed.
        struct stat held {};
        struct stat named {};
        if (::fstat(dir.fd, &held) == 0 && held.st_nlink > 0 && ::lstat(tmpl.c_str(), &named) == 0 &&
            util::same_file(held, named)) {
            return HeldDir{fs::path(tmpl), std::move(dir)};
        }
    }
    return std::nullopt;
}

bool is_update_dir_name(std::string_view name) {
    if (!name.starts_with(kUpdateDirPrefix)) return false;
    name.remove_prefix(kUpdateDirPrefix.size());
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
        if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        util::Fd sub(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (sub.fd < 0 || ::fstat(sub.fd, &opened) != 0 || !util::same_file(st, opened)) continue;
        // A running update holds its folder's lock until the folder is gone.
        if (util::flock_retry(sub.fd, LOCK_EX | LOCK_NB) != 0) continue;
        if (util::remove_tree_at(dir.fd, name)) ++removed;
    }
    return removed;
}

}  // namespace update
