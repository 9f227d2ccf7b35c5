// Files and folders opened beneath a root folder without following a symbolic link in any component.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace util {

// Opens a folder chosen by the launcher (the clone, the data folder) as the root of the calls below. A link
// naming the root itself is followed: only what lies below it comes from outside.
Result<Fd> open_root(const std::filesystem::path& dir);

// Opens `rel` beneath the folder `root`: never above it and through no symbolic link in any component, the
// last one included (a link met fails with ELOOP's text). openat2 does this in one call where the kernel has
// it; older kernels get a walk of the components, each opened with O_NOFOLLOW. `flags` as for open(2);
// O_CLOEXEC and O_NOFOLLOW are always added.
Result<Fd> open_beneath(int root, const std::filesystem::path& rel, int flags, mode_t mode = 0);

// lstat of `rel` beneath the root, with the same rule for the folders on the way.
Result<struct stat> stat_beneath(int root, const std::filesystem::path& rel);

// The folder that holds `rel`, beneath the root, and the name `rel` has in it. With `create`, missing folders
// are made one at a time with mkdirat (mode 0777 before the umask), never through a link.
struct Parent {
    Fd dir;
    std::string name;
};
Result<Parent> open_parent_beneath(int root, const std::filesystem::path& rel, bool create);

// Makes `rel` and its missing parents as folders beneath the root; answers the folder, opened.
Result<Fd> make_dirs_beneath(int root, const std::filesystem::path& rel);

// Enters the folder `name` of the open folder `dir` (as O_PATH) without following a link: a link there fails
// with ELOOP's text, as open_beneath does.
Result<Fd> enter_dir_at(int dir, const std::string& name);

// Whether two stat results are of one file (device and inode): how a caller judges that what it opened is
// still what a name or a listing showed.
bool same_file(const struct stat& a, const struct stat& b);

#ifdef QV_TESTING
// Test hook: makes open_beneath walk the components as on a kernel without openat2.
void force_component_walk(bool on);
#endif

}  // namespace util
