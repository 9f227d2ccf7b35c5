// Temporary files beside their targets: the writes that go through them, their lock, and the sweeps of leftovers.
//
// The rule every temporary file keeps: its writer holds it under an exclusive flock(2) from its creation to its
// rename or removal, taken without waiting, with the name checked once locked to still name the locked file, and
// kept past the close (by a second descriptor) until the rename; and a sweep removes only regular files of this
// user, reached by descriptors without following a link, that it can lock at once, whose name still names the file
// it locked and that no list keeps.
//
// Which write to use; each fills a temporary file beside the target, renames it over the target and removes it
// when a step fails:
// - atomic_write: a state or configuration file named by its path; makes the folder, flushes, "{}.atomic.tmp".
// - atomic_write_existing_dir: the same into a folder that must already be there, and is never made.
// - atomic_replace: atomic_write_existing_dir of a file whose owner may have set its permission bits: they stay.
// - write_via_tmp: a file named by its path that needs a temporary name, mode or flushing of its own (the hook's
//   private files, the rebuilt executable); the folder must exist.
// - write_via_tmp_at: the same in a folder the caller holds open (the files of a copy).
// - write_beneath: a path from a manifest, a list or an import, below its root folder and through no link.
// - open_tmp_beneath or open_tmp_at, then TmpFile::commit: a file filled outside one call (a download hashed as it
//   arrives) and put in place when its caller says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace util {

// The endings of the launcher's temporary names; a sweep knows its leftovers by them.
inline constexpr std::string_view kAtomicTmp = ".atomic.tmp";
inline constexpr std::string_view kRepairTmp = ".repair.tmp";
inline constexpr std::string_view kDownloadTmp = ".download.tmp";
inline constexpr std::string_view kRebuildTmp = ".rebuild.tmp";

// The leading part of every unique temporary name; the sweep before verification knows the launcher's own
// leftovers by it.
inline constexpr std::string_view kUniqueTmpPrefix = ".qv-";

// How a write through a temporary file puts it in place.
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

// The temporary name of one write. A fixed name (a plain name in the target's folder, no "/") is cleared first
// (a leftover nobody holds, or anything that is not a regular file, is unlinked; a file another write still
// holds is waited for, a while, and then the write fails) and then created exclusively; without one, a fresh
// name kUniqueTmpPrefix + 16 hexadecimal digits + `ending` is created exclusively, so two targets never share a
// temporary file whatever their names.
struct TmpName {
    std::string fixed;
    std::string_view ending;
};
// A fresh unique name with `ending` (such as ".download.tmp").
std::string unique_tmp_name(std::string_view ending);
// Whether `name` has the form unique_tmp_name gives, with `ending`.
bool is_unique_tmp_name(std::string_view name, std::string_view ending);

// flock(2), taken again when a signal cut it short.
int flock_retry(int fd, int op);

// One temporary file beside its target, open for writing: made by open_tmp_at or open_tmp_beneath, put in place
// by commit, removed when dropped before that. It keeps the rule at the top of this file, fixed name or unique,
// so that no sweep (in this process or another launcher) takes a file that a running write still fills or is
// about to rename.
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

// Creates the temporary file of `name` in the open folder `dir` (permission bits `mode` before the umask). A
// fixed name that is not a plain name of `dir` fails with EINVAL's text.
Result<TmpFile> open_tmp_at(int dir, const std::string& name, const TmpName& tmp, unsigned mode);
// open_tmp_at for `rel` beneath the root; with `create_parents`, the folders on the way are made.
Result<TmpFile> open_tmp_beneath(int root, const std::filesystem::path& rel, bool create_parents, const TmpName& tmp,
                                 unsigned mode);

// Writes `name` in the open folder `dir` through a temporary file beside it, then renames it over `name`;
// every step is relative to `dir`.
Status write_via_tmp_at(int dir, const std::string& name, const TmpName& tmp, const TmpWrite& how, const TmpFill& fill);

// write_via_tmp_at for `rel` beneath the root; with `create_parents`, the folders on the way are made.
Status write_beneath(int root, const std::filesystem::path& rel, bool create_parents, const TmpName& tmp,
                     const TmpWrite& how, const TmpFill& fill);

// Writes `target` through the temporary file `tmp_name` in the target's folder, which must exist. The temporary
// file is created afresh (a link planted at its name is unlinked, never followed).
Status write_via_tmp(const std::filesystem::path& target, const std::string& tmp_name, const TmpWrite& how,
                     const TmpFill& fill);
Status write_via_tmp(const std::filesystem::path& target, const std::string& tmp_name, std::string_view bytes,
                     const TmpWrite& how);

// Writes to target + ".atomic.tmp", flushed, then renames it over the target (read-only retry); creates the
// target's folder when missing.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes);
// atomic_write into a folder that must already be there: a missing one fails the write and is not made.
Status atomic_write_existing_dir(const std::filesystem::path& target, std::string_view bytes);
// atomic_write_existing_dir of a file whose owner may have set its permission bits: a file already there keeps
// them.
Status atomic_replace(const std::filesystem::path& target, std::string_view bytes);

// Which files a sweep takes.
struct SweepRule {
    // The names of temporary files; only files with such a name are ever taken.
    std::function<bool(std::string_view name)> is_tmp;
    // Files never taken, however they are named, as keep() records them: those a manifest lists are the game's.
    std::set<std::string> kept;
    // Whether the folders below the root are swept too.
    bool recursive = true;

    // Keeps the file at `rel` (relative to the sweep's root; "." parts and repeated separators do not count).
    void keep(std::string_view rel);
};

// Removes, beneath the root, the temporary files that no write holds any more: the leftovers of writes that were
// cut off. The walk enters a folder only while it is still the one it listed, and `rule` says which names are
// temporary and which files are kept; a file whose writer still runs, in this process or another, stays. Answers
// the count removed.
std::uint32_t sweep_tmps_beneath(int root, const SweepRule& rule);

// Removes `name` in the open folder `dir` when it is a regular file of this user that no running write holds;
// whether it was removed.
bool remove_stale_tmp_at(int dir, const std::string& name);

// Whether `name` is a temporary name of one of the launcher's writes: the three fixed endings, or a download's.
bool is_orphan_tmp_name(std::string_view name);
// Removes below `dir` the temporary files of cut-off writes that nobody holds (see sweep_tmps_beneath), except
// the files at the `listed` relative paths; answers the count removed.
std::uint32_t sweep_orphan_tmps(const std::filesystem::path& dir, const std::set<std::string>& listed = {});

}  // namespace util
