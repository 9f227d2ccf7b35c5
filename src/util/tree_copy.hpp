// Copies of files and whole trees, on a pool of threads where asked, and removals of trees; never through a link.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

// Reports one file copied: the count so far, the total given, the file's name.
using CopyProgress = std::function<void(std::uint32_t done, std::uint32_t total, const std::string& name)>;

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

// Copies content (reflink, copy_file_range, then read/write) from one open file to another.
Status copy_fd(int in_fd, int out_fd);

// Copies one regular file the caller has already opened (`in`) and judged (`st`, from fstat), content and mode, as
// `name` into the open folder `dir`; answers the byte count. Holds no state, so several threads may copy at once.
Result<std::uint64_t> copy_opened_file_at(int in, const struct stat& st, int dir, const std::string& name,
                                          const CopyHow& how);

// Copies content and mode through target + ".repair.tmp"; answers the byte count. The source is opened beneath its
// folder without following a link and must be a regular file.
Result<std::uint64_t> copy_file_force(const std::filesystem::path& source, const std::filesystem::path& target);

// copy_tree into the open folder `dir`: sub-folders are made with mkdirat and entered without following links.
// With several workers the files are copied on that many threads while the tree is walked, but `progress` is
// called only on the calling thread, once per file copied, with `copied` rising by one each time; the files
// are reported in the order they finish. Every worker has stopped before the copy returns.
Status copy_tree_at(const std::filesystem::path& source, int dir, std::uint32_t total, std::uint32_t& copied,
                    std::uint32_t& skipped, const CopyProgress& progress, const CopyHow& how);
// The same from a folder the caller has already opened (`source_dir`, which stays the caller's).
Status copy_opened_tree_at(int source_dir, int dir, std::uint32_t total, std::uint32_t& copied, std::uint32_t& skipped,
                           const CopyProgress& progress, const CopyHow& how);
// Copies the tree at `source` into `target` (made with its missing parents), leaving out hook files, protected
// folders and links; an entry that cannot be read or copied counts in `skipped`.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& target, std::uint32_t total,
                 std::uint32_t& copied, std::uint32_t& skipped, const CopyProgress& progress);

// Removes `name` in the open folder `dir`, a whole tree when it is a folder, never following a link; a missing
// name is success.
Status remove_tree_at(int dir, const std::string& name);
// Removes a file or a whole tree without ever following a symbolic link.
Status remove_tree_nofollow(const std::filesystem::path& p);

// Whether an error text is the system's for a full disk or an exhausted quota (ENOSPC, EDQUOT).
bool is_out_of_space(std::string_view error);

}  // namespace util
