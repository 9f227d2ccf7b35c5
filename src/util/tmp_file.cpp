// Temporary files beside their targets: the writes that go through them, their lock, and the sweeps of leftovers.
#include "util/tmp_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "util/beneath.hpp"
#include "util/fs.hpp"

namespace util {
namespace fs = std::filesystem;
namespace {

// Takes the write's lock on a freshly created temporary file, then makes sure the name is still its own:
// a sweep that locked the file first (between its creation and this lock) removes the name while it holds the
// lock, and then the writer must start again. The lock is never waited for: whoever holds a file made a moment
// ago is taking it away, or is a program that would hold the writer for as long as it liked. A file system
// without flock leaves the file unlocked, and a sweep there cannot lock it either, so it keeps the file.
bool lock_own_tmp(int dir, const std::string& name, int fd, bool& locked) {
    locked = flock_retry(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK) return false;
    struct stat mine {};
    struct stat named {};
    return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(mine, named);
}

// How long a write waits for another write of the same file to be done with the fixed temporary name: that one
// is a launcher beside this one (a save while a launch writes), done in moments. A file held longer belongs to
// something else, and the write fails rather than hold its caller (the main thread, for a save).
constexpr int kBusyTries = 300;
constexpr auto kBusyPause = std::chrono::milliseconds(10);

enum class Clear { Done, Busy, Failed };

// Makes way at a fixed temporary name for a new write. Anything there that is not a regular file (a planted link,
// a FIFO, a device) is unlinked without being opened or followed, and so is a leftover that nobody holds; a file
// that another write holds stays (Busy), and so does one that changed while it was looked at. A folder there
// fails with EISDIR.
Clear clear_fixed_name(int dir, const std::string& name) {
    struct stat seen {};
    if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Clear::Done : Clear::Failed;
    }
    if (S_ISDIR(seen.st_mode)) {
        errno = EISDIR;
        return Clear::Failed;
    }
    Fd held(-1);
    if (S_ISREG(seen.st_mode)) {
        held = Fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (held.fd < 0 && errno == ENOENT) return Clear::Done;
        struct stat now {};
        const bool opened = held.fd >= 0 && ::fstat(held.fd, &now) == 0 && same_file(seen, now);
        if (held.fd >= 0 && !opened) return Clear::Busy;  // another file took the name meanwhile
        // Held by a running write; a file system without locks cannot tell, and the leftover goes as before.
        if (opened && flock_retry(held.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return Clear::Busy;
        // Its writer may have renamed it between the open and the lock.
        if (opened && (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(seen, now))) {
            return Clear::Busy;
        }
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return Clear::Failed;
    return Clear::Done;
}

// Created afresh so that nothing planted at the name (a symbolic link, a hard link to another file, a FIFO) can
// redirect the write, and locked before it is written.
int open_fixed_tmp(int dir, const std::string& name, mode_t mode, bool& locked) {
    for (int attempt = 0; attempt < kBusyTries; ++attempt) {
        const Clear cleared = clear_fixed_name(dir, name);
        if (cleared == Clear::Failed) return -1;
        if (cleared == Clear::Busy) {
            std::this_thread::sleep_for(kBusyPause);
            continue;
        }
        Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.fd < 0) {
            if (errno == EEXIST) continue;  // another write made it first: its turn
            return -1;
        }
        // A sweep or another write may have taken the name between its creation and the lock: start again.
        if (lock_own_tmp(dir, name, file.fd, locked)) return std::exchange(file.fd, -1);
    }
    errno = EBUSY;
    return -1;
}

// A unique name is never unlinked first: whatever holds it belongs to someone else, so another name is drawn.
int open_unique_tmp(int dir, std::string_view ending, mode_t mode, std::string& name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = unique_tmp_name(ending);
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// A regular file at `name` that nobody may write gets its owner's write bit; links are not followed.
bool make_owner_writable(int dir, const std::string& name) {
    Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) != 0) return false;
    return ::fchmod(f.fd, (st.st_mode & 07777) | 0200) == 0;
}

void fsync_dir(int dir) {
    Fd f(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (f.fd >= 0) ::fsync(f.fd);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A fixed temporary name lives in its target's folder: a "/" in it would reach into another folder.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

int flock_retry(int fd, int op) {
    int rc = 0;
    while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
    }
    return rc;
}

std::string unique_tmp_name(std::string_view ending) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        // No entropy yet (early boot): a process-wide counter mixed with the pid and the clock is unique enough,
        // since every name is created exclusively anyway.
        static std::atomic<std::uint64_t> counter{0};
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        r = (static_cast<std::uint64_t>(::getpid()) << 40) ^ now ^ (counter.fetch_add(1) << 20);
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
    std::string name(kUniqueTmpPrefix);
    name += hex;
    name += ending;
    return name;
}

bool is_unique_tmp_name(std::string_view name, std::string_view ending) {
    const std::size_t digits = 16;
    if (name.size() != kUniqueTmpPrefix.size() + digits + ending.size()) return false;
    if (name.substr(0, kUniqueTmpPrefix.size()) != kUniqueTmpPrefix) return false;
    if (name.substr(kUniqueTmpPrefix.size() + digits) != ending) return false;
    return std::ranges::all_of(name.substr(kUniqueTmpPrefix.size(), digits),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TmpFile::TmpFile(Fd dir, std::string target, std::string tmp, Fd file, bool locked)
    : dir_(std::move(dir)), target_(std::move(target)), tmp_(std::move(tmp)), file_(std::move(file)), locked_(locked) {}

TmpFile::TmpFile(TmpFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      file_(std::move(other.file_)),
      locked_(other.locked_),
      armed_(std::exchange(other.armed_, false)) {}

TmpFile& TmpFile::operator=(TmpFile&& other) noexcept {
    if (this != &other) {
        discard();
        dir_ = std::move(other.dir_);
        target_ = std::move(other.target_);
        tmp_ = std::move(other.tmp_);
        file_ = std::move(other.file_);
        locked_ = other.locked_;
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

TmpFile::~TmpFile() { discard(); }

// The name goes while the file (and so its lock) is still open.
void TmpFile::discard() noexcept {
    if (armed_) ::unlinkat(dir_.fd, tmp_.c_str(), 0);
    armed_ = false;
    file_ = Fd(-1);
}

Status TmpFile::commit(const TmpWrite& how) {
    if (!armed_ || file_.fd < 0) return fail(sys_error(EBADF));
    auto failed = [this](int err) {
        discard();
        return fail(sys_error(err));
    };
    // The lock lives on the open file, not the descriptor: a second descriptor keeps it past the close, so no
    // sweep can take the finished file between the close and the rename.
    Fd lock(-1);
    if (locked_) {
        lock = Fd(::fcntl(file_.fd, F_DUPFD_CLOEXEC, 0));
        if (lock.fd < 0) return failed(errno);
    }
    if (how.flush && ::fsync(file_.fd) != 0) return failed(errno);
    if (::close(std::exchange(file_.fd, -1)) != 0) return failed(errno);
    bool renamed = ::renameat(dir_.fd, tmp_.c_str(), dir_.fd, target_.c_str()) == 0;
    int first = errno;
    if (!renamed && how.retry_read_only && make_owner_writable(dir_.fd, target_)) {
        renamed = ::renameat(dir_.fd, tmp_.c_str(), dir_.fd, target_.c_str()) == 0;
    }
    if (!renamed) return failed(first);
    armed_ = false;
    if (how.flush) fsync_dir(dir_.fd);
    return ok();
}

Result<TmpFile> open_tmp_at(int dir, const std::string& name, const TmpName& tmp, unsigned mode) {
    Fd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (own.fd < 0) return fail(sys_error(errno));
    const auto m = static_cast<mode_t>(mode);
    if (!tmp.fixed.empty()) {
        if (!is_plain_name(tmp.fixed)) return fail(sys_error(EINVAL));
        bool locked = false;
        Fd file(open_fixed_tmp(dir, tmp.fixed, m, locked));
        if (file.fd < 0) return fail(sys_error(errno));  // nothing of ours is at the name
        return TmpFile(std::move(own), name, tmp.fixed, std::move(file), locked);
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmp_name;
        Fd file(open_unique_tmp(dir, tmp.ending, m, tmp_name));
        if (file.fd < 0) return fail(sys_error(errno));
        bool locked = false;
        if (lock_own_tmp(dir, tmp_name, file.fd, locked)) {
            return TmpFile(std::move(own), name, std::move(tmp_name), std::move(file), locked);
        }
    }
    return fail(sys_error(EEXIST));
}

Result<TmpFile> open_tmp_beneath(int root, const fs::path& rel, bool create_parents, const TmpName& tmp,
                                 unsigned mode) {
    auto parent = open_parent_beneath(root, rel, create_parents);
    if (!parent) return fail(parent.error());
    return open_tmp_at(parent->dir.fd, parent->name, tmp, mode);
}

Status write_via_tmp_at(int dir, const std::string& name, const TmpName& tmp, const TmpWrite& how,
                        const TmpFill& fill) {
    auto file = open_tmp_at(dir, name, tmp, how.mode);
    if (!file) return fail(file.error());
    struct stat old {};
    if (how.keep_mode && ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(file->fd(), old.st_mode & 07777) != 0) {
        return fail(sys_error(errno));
    }
    if (auto st = fill(file->fd()); !st) return st;
    return file->commit(how);
}

bool remove_stale_tmp_at(int dir, const std::string& name) {
    Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (f.fd < 0 || ::fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return false;
    // Refused while a write holds the file, and on a file system without locks, where no one can tell.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) return false;
    // Between the open and the lock the writer may have renamed its file into place: only the same file, still
    // under the temporary name, goes.
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) return false;
    return ::unlinkat(dir, name.c_str(), 0) == 0;
}

void SweepRule::keep(std::string_view rel) {
    std::string key;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!key.empty()) key += '/';
            key.append(part);
        }
        start = end + 1;
    }
    kept.insert(std::move(key));
}

namespace {

// A folder the walk saw in its parent's listing, entered later only if it is still that folder.
struct SeenDir {
    std::string name;
    struct stat st;
};

std::string joined_rel(const std::string& prefix, const std::string& name) {
    if (prefix.empty()) return name;
    std::string rel = prefix;
    rel += '/';
    rel += name;
    return rel;
}

std::uint32_t sweep_in(int dir, const std::string& prefix, const SweepRule& rule) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return 0;
    }
    struct Closedir {
        void operator()(DIR* p) const { ::closedir(p); }
    };
    std::unique_ptr<DIR, Closedir> listing(d);
    std::vector<SeenDir> folders;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_DIR || type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (rule.recursive) folders.push_back(SeenDir{std::move(n), st});
                continue;
            }
            type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        // Links, FIFOs and other entries are never taken; the file's own kind is judged again once it is open.
        if (type != DT_REG || !rule.is_tmp(n)) continue;
        if (rule.kept.contains(joined_rel(prefix, n))) continue;
        stale.push_back(std::move(n));
    }
    listing.reset();  // one descriptor per level of the walk, not two
    std::uint32_t removed = 0;
    for (const std::string& n : stale) {
        if (remove_stale_tmp_at(dir, n)) ++removed;
    }
    for (const SeenDir& f : folders) {
        Fd sub(::openat(dir, f.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat now {};
        // Something else put at the name since the listing (a folder moved in from elsewhere) is not swept.
        if (sub.fd < 0 || ::fstat(sub.fd, &now) != 0 || !same_file(f.st, now)) continue;
        removed += sweep_in(sub.fd, joined_rel(prefix, f.name), rule);
    }
    return removed;
}

}  // namespace

std::uint32_t sweep_tmps_beneath(int root, const SweepRule& rule) { return sweep_in(root, {}, rule); }

Status write_beneath(int root, const fs::path& rel, bool create_parents, const TmpName& tmp, const TmpWrite& how,
                     const TmpFill& fill) {
    auto parent = open_parent_beneath(root, rel, create_parents);
    if (!parent) return fail(parent.error());
    return write_via_tmp_at(parent->dir.fd, parent->name, tmp, how, fill);
}

Status write_via_tmp(const fs::path& target, const std::string& tmp_name, const TmpWrite& how, const TmpFill& fill) {
    auto dir = open_root(target.parent_path());
    if (!dir) return fail(dir.error());
    return write_via_tmp_at(dir->fd, target.filename().native(), TmpName{tmp_name, {}}, how, fill);
}

Status write_via_tmp(const fs::path& target, const std::string& tmp_name, std::string_view bytes, const TmpWrite& how) {
    return write_via_tmp(target, tmp_name, how, [bytes](int fd) { return write_all(fd, bytes); });
}

Status atomic_write(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    return atomic_write_existing_dir(target, bytes);
}

namespace {

// The durable write through target + ".atomic.tmp" into a folder that is there; with `keep_mode` a file already
// at the target passes its permission bits on.
Status write_beside(const fs::path& target, std::string_view bytes, bool keep_mode) {
    return write_via_tmp(target, target.filename().native() + std::string(kAtomicTmp), bytes,
                         TmpWrite{.mode = 0666, .flush = true, .retry_read_only = true, .keep_mode = keep_mode});
}

}  // namespace

Status atomic_write_existing_dir(const fs::path& target, std::string_view bytes) {
    return write_beside(target, bytes, false);
}

Status atomic_replace(const fs::path& target, std::string_view bytes) { return write_beside(target, bytes, true); }

bool is_orphan_tmp_name(std::string_view name) {
    // Downloads go through unique names: a file that merely ends in ".download.tmp" may be a game file.
    return is_unique_tmp_name(name, kDownloadTmp) || ends_with(name, kAtomicTmp) || ends_with(name, kRepairTmp) ||
           ends_with(name, kRebuildTmp);
}

std::uint32_t sweep_orphan_tmps(const fs::path& dir, const std::set<std::string>& listed) {
    auto root = open_root(dir);
    if (!root) return 0;
    SweepRule rule{.is_tmp = is_orphan_tmp_name, .kept = {}, .recursive = true};
    for (const std::string& rel : listed) rule.keep(rel);
    return sweep_tmps_beneath(root->fd, rule);
}

}  // namespace util
