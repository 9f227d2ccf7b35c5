// Files opened beneath a root folder without following a symbolic link in any component, and the writes,
// copies and removals built on them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

namespace util {

// The leading part of every unique temporary name; the sweep before verification knows the launcher's own
// leftovers by it.
inline constexpr std::string_view kUniqueTmpPrefix = ".qv-";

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

// The temporary name of one write. A fixed name is unlinked first and then created exclusively; without one,
// a fresh name kUniqueTmpPrefix + 16 hexadecimal digits + `ending` is created exclusively, so two targets
// never share a temporary file whatever their names.
struct TmpName {
    std::string fixed;
    std::string_view ending;
};
// A fresh unique name with `ending` (such as ".download.tmp").
std::string unique_tmp_name(std::string_view ending);
// Whether `name` has the form unique_tmp_name gives, with `ending`.
bool is_unique_tmp_name(std::string_view name, std::string_view ending);

// Whether two stat results are of one file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);
// flock(2), taken again when a signal cut it short.
int flock_retry(int fd, int op);

// One temporary file beside its target, open for writing: made by open_tmp_at or open_tmp_beneath, put in place
// by commit, removed when dropped before that. A file with a unique name is held under an exclusive flock(2)
// from the moment it has its name until it is renamed or removed, so that sweep_stale_tmps_beneath never takes
// a file that a running write still fills.
class TmpFile {
public:
    TmpFile(TmpFile&& other) noexcept;
    TmpFile& operator=(TmpFile&& other) noexcept;
    TmpFile(const TmpFile&) = delete;
    TmpFile& operator=(const TmpFile&) = delete;
    ~TmpFile();

    [[nodiscard]] int fd() const { return file_.fd; }
    // Flushes the file when `how.flush`, closes it and renames it over the target (once more after making a
    // read-only target writable when asked), then flushes the folder when `how.flush`. Spends the TmpFile:
    // whatever the outcome, nothing of it is left at the temporary name.
    Status commit(const TmpWrite& how);

private:
    friend Result<TmpFile> open_tmp_at(int dir, const std::string& name, const TmpName& tmp, unsigned mode);
    TmpFile(Fd dir, std::string target, std::string tmp, Fd file, bool locked);
    void discard() noexcept;

    Fd dir_;
    std::string target_;
    std::string tmp_;
    Fd file_;
    bool locked_ = false;
    bool armed_ = true;  // the temporary name still holds our file
};

// Creates the temporary file of `name` in the open folder `dir` (permission bits `mode` before the umask).
Result<TmpFile> open_tmp_at(int dir, const std::string& name, const TmpName& tmp, unsigned mode);
// open_tmp_at for `rel` beneath the root; with `create_parents`, the folders on the way are made.
Result<TmpFile> open_tmp_beneath(int root, const std::filesystem::path& rel, bool create_parents, const TmpName& tmp,
                                 unsigned mode);

// Writes `name` in the open folder `dir` through a temporary file beside it, then renames it over `name`;
// every step is relative to `dir`. The temporary file is removed when a step fails.
Status write_via_tmp_at(int dir, const std::string& name, const TmpName& tmp, const TmpWrite& how, const TmpFill& fill);

// write_via_tmp_at for `rel` beneath the root; with `create_parents`, the folders on the way are made.
Status write_beneath(int root, const std::filesystem::path& rel, bool create_parents, const TmpName& tmp,
                     const TmpWrite& how, const TmpFill& fill);

// Removes, in every folder beneath the root (no link followed), the files named as unique_tmp_name names them
// with `ending` that no write holds any more: the leftovers of writes that were cut off. A file whose writer
// still runs, in this process or another, is kept. Answers the count removed.
std::uint32_t sweep_stale_tmps_beneath(int root, std::string_view ending);

// Removes `name` in the open folder `dir` when it is a regular file that no running write holds (see TmpFile);
// whether it was removed.
bool remove_stale_tmp_at(int dir, const std::string& name);

// How copy_tree_at puts each file in place.
struct CopyHow {
    // The target tree is new (made by this copy): each file is created there exclusively, without a
    // temporary name. Otherwise each goes through name + ".repair.tmp" over whatever is there.
    bool fresh = false;
    // A file that fails for lack of space fails the whole copy, since every later one would fail too.
    bool stop_when_full = false;
    // How many files copy_tree_at copies at once; 1 copies them one after the other on the calling thread.
    unsigned workers = 1;
};

// The most files a tree copy handles at once: beyond this the disk, not the cores, sets the pace.
inline constexpr unsigned kMaxCopyWorkers = 16;
// The workers a copy gets by default: past eight, workers creating files in the same folders wait on one
// another's folder locks, and a tree of small files copied no faster on fifteen cores than on eight.
inline constexpr unsigned kDefaultCopyWorkers = 8;
// One worker per core this process may run on, at most kDefaultCopyWorkers.
unsigned default_copy_workers();

// Copies one regular file (content and mode) as `name` into the open folder `dir`; answers the byte count.
// Holds no state, so several threads may copy at once.
Result<std::uint64_t> copy_file_at(const std::filesystem::path& source, int dir, const std::string& name,
                                   const CopyHow& how);

// copy_tree into the open folder `dir`: sub-folders are made with mkdirat and entered without following links.
// With several workers the files are copied on that many threads while the tree is walked, but `progress` is
// called only on the calling thread, once per file copied, with `copied` rising by one each time; the files
// are reported in the order they finish. Every worker has stopped before the copy returns.
Status copy_tree_at(const std::filesystem::path& source, int dir, std::uint32_t total, std::uint32_t& copied,
                    std::uint32_t& skipped, const CopyProgress& progress, const CopyHow& how);

// Removes `name` in the open folder `dir`, a whole tree when it is a folder, never following a link; a missing
// name is success.
Status remove_tree_at(int dir, const std::string& name);

// Whether an error text is the system's for a full disk or an exhausted quota (ENOSPC, EDQUOT).
bool is_out_of_space(std::string_view error);

#ifdef QV_TESTING
// Test hook: makes open_beneath walk the components as on a kernel without openat2.
void force_component_walk(bool on);
#endif

}  // namespace util
