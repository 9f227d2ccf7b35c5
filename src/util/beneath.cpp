// Files opened beneath a root folder without following a symbolic link in any component, and the writes,
// copies and removals built on them.
#include "util/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/json.hpp"

namespace util {
namespace fs = std::filesystem;
namespace {

// Set once the kernel answered that it has no openat2 (before Linux 5.6), or by the test hook.
std::atomic<bool> g_walk{false};

// The parts of a relative path; "." parts are dropped. An absolute path or a ".." part fails as openat2's
// RESOLVE_BENEATH does.
Result<std::vector<std::string>> components(const fs::path& rel) {
    if (rel.is_absolute()) return fail(sys_error(EXDEV));
    std::vector<std::string> out;
    for (const fs::path& part : rel) {
        const std::string& s = part.native();
        if (s.empty() || s == ".") continue;
        if (s == "..") return fail(sys_error(EXDEV));
        out.push_back(s);
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? std::string(".") : out;
}

int raw_openat2(int dir, const std::string& path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;  // openat2 refuses a mode it would not use
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link; say ELOOP, as openat2 does, so a link reads as one.
int link_errno(int dir, const std::string& name, int err) {
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return ELOOP;
    }
    return err;
}

// One folder of a walk, entered without following a link.
int open_dir_step(int dir, const std::string& name) {
    int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) errno = link_errno(dir, name, errno);
    return fd;
}

// Enters parts[0 .. count) from the root, making each missing folder first when asked.
Result<Fd> walk_dirs(int root, const std::vector<std::string>& parts, std::size_t count, bool create) {
    Fd cur(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0) return fail(sys_error(errno));
    for (std::size_t i = 0; i < count; ++i) {
        if (create && ::mkdirat(cur.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
            return fail(sys_error(errno));
        }
        Fd next(open_dir_step(cur.fd, parts[i]));
        if (next.fd < 0) return fail(sys_error(errno));
        cur = std::move(next);
    }
    return cur;
}

// Created afresh so that nothing planted at the name (a symbolic link, a hard link to another file, a FIFO)
// can redirect the write: the name is unlinked first and then created exclusively.
int open_fixed_tmp(int dir, const std::string& name, mode_t mode) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            int e = errno;
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
            errno = e;
            return -1;
        }
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        // Someone recreated the name between the unlink and the open: try again.
    }
    errno = EEXIST;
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

// Takes the write's lock on a freshly created unique temporary file, then makes sure the name is still its own:
// a sweep that locked the file first (between its creation and this lock) removes the name while it holds the
// lock, and then the writer must draw another. A file system without flock leaves the file unlocked, and a
// sweep there cannot lock it either, so it keeps the file.
bool lock_own_tmp(int dir, const std::string& name, int fd, bool& locked) {
    locked = flock_retry(fd, LOCK_EX) == 0;
    struct stat mine {};
    struct stat named {};
    return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(mine, named);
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

// One file of a tree copy: the open folder it is read from and the open folder it goes into, both under its own
// raw name, and its name as reported.
struct FileJob {
    std::shared_ptr<const Fd> from;
    std::shared_ptr<const Fd> dir;
    std::string raw;
    std::string name;
};

struct CopiedFile {
    std::string name;
    Result<std::uint64_t> result;
};

// Short enough to be built without allocating, when allocating is what failed.
constexpr const char* kOutOfMemory = "out of memory";

// What the files of one tree copy learn about its target as they go: a file system that refused one reflink
// refuses them all, so the others do not ask again.
struct CopyShared {
    std::atomic<bool> no_reflink{false};
};

Result<std::uint64_t> copy_opened(int in, const struct stat& st, int dir, const std::string& name, const CopyHow& how,
                                  CopyShared* shared);

Result<std::uint64_t> copy_job(const FileJob& job, const CopyHow& how, CopyShared& shared) {
    try {
        // The walk saw a regular file under this name: a link or a FIFO put there since is refused, not followed
        // or waited on.
        Fd in(::openat(job.from->fd, job.raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.fd < 0) return fail(sys_error(errno));
        struct stat st {};
        if (::fstat(in.fd, &st) != 0) return fail(sys_error(errno));
        return copy_opened(in.fd, st, job.dir->fd, job.raw, how, &shared);
    } catch (const std::bad_alloc&) {
        return fail(std::string(kOutOfMemory));  // this file is not copied; the next may be
    }
}

// The files of one tree copy, copied on a bounded set of threads. The walk hands them over in batches of the
// files of one folder, and finished batches come back whole, so the queue's lock is taken once per batch rather
// than twice per file: with thousands of small files the lock, not the copying, set the pace. Finished files
// go back to the calling thread, which hands each to `take` in the order they finished; a failing `take` stops
// the copy. At most a few batches per worker wait at any time, which bounds the folders held open. Without
// threads (one worker, or none could be started) each file is copied at once on the calling thread.
class CopyPool {
public:
    using Take = std::function<Status(const CopiedFile&)>;

    CopyPool(const CopyHow& how, Take take) : how_(how), take_(std::move(take)) {
        const unsigned workers = std::min(how.workers, kMaxCopyWorkers);
        if (workers <= 1) return;
        threads_.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads than hoped: the ones running share the files
            }
        }
        waiting_cap_ = 2 * threads_.size();
    }
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;
    // Whatever happened, no worker still writes once the pool is gone: the caller may remove the target.
    ~CopyPool() {
        {
            std::lock_guard lock(m_);
            closing_ = true;
            waiting_.clear();
        }
        work_cv_.notify_all();
        threads_.clear();  // joins
    }

    // Hands one file over; it leaves with the batch of its folder.
    Status submit(FileJob job) {
        if (threads_.empty()) return take_(CopiedFile{job.name, copy_job(job, how_, shared_)});
        if (!batch_.empty() && batch_.back().dir != job.dir) {
            if (auto st = flush(); !st) return st;
        }
        batch_.push_back(std::move(job));
        if (batch_.size() >= kBatchFiles) return flush();
        return ok();
    }

    // Takes every file handed over, waiting for the last ones.
    Status finish() {
        if (auto st = flush(); !st) return st;
        std::unique_lock lock(m_);
        while (outstanding_ > 0) {
            done_cv_.wait(lock, [this] { return broken_ || !finished_.empty(); });
            if (auto st = take_finished(lock); !st) return st;
            if (broken_) return fail(std::string(kOutOfMemory));
        }
        return ok();
    }

private:
    // Enough files that the lock is rare, few enough that the workers share even a small folder.
    static constexpr std::size_t kBatchFiles = 16;

    // Queues the batch being gathered; first takes every finished file, and waits for one while too many wait.
    Status flush() {
        if (batch_.empty()) return ok();
        std::unique_lock lock(m_);
        for (;;) {
            if (auto st = take_finished(lock); !st) return st;
            if (broken_) return fail(std::string(kOutOfMemory));
            if (waiting_.size() < waiting_cap_) break;
            done_cv_.wait(lock, [this] { return broken_ || !finished_.empty(); });
        }
        outstanding_ += batch_.size();
        waiting_.push_back(std::move(batch_));
        batch_.clear();
        lock.unlock();
        work_cv_.notify_one();
        return ok();
    }

    Status take_finished(std::unique_lock<std::mutex>& lock) {
        while (!finished_.empty()) {
            std::vector<CopiedFile> done = std::move(finished_.front());
            finished_.pop_front();
            outstanding_ -= done.size();
            lock.unlock();
            for (const CopiedFile& f : done) {
                if (Status st = take_(f); !st) {
                    lock.lock();
                    return st;
                }
            }
            lock.lock();
        }
        return ok();
    }

    void work() {
        std::unique_lock lock(m_);
        for (;;) {
            work_cv_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
            if (closing_) return;
            std::vector<FileJob> jobs = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            std::vector<CopiedFile> done;
            bool lost = false;
            try {
                done.reserve(jobs.size());
                for (FileJob& job : jobs) {
                    Result<std::uint64_t> result = copy_job(job, how_, shared_);
                    done.push_back(CopiedFile{std::move(job.name), std::move(result)});
                }
            } catch (const std::bad_alloc&) {
                lost = true;  // a file that cannot be reported would be waited for forever
            }
            jobs.clear();  // a folder is closed as soon as its last file is copied
            lock.lock();
            try {
                if (!lost) finished_.push_back(std::move(done));
            } catch (const std::bad_alloc&) {
                lost = true;
            }
            broken_ = broken_ || lost;
            done_cv_.notify_one();
        }
    }

    CopyHow how_;
    Take take_;
    CopyShared shared_;
    std::vector<FileJob> batch_;  // gathered on the calling thread, not yet queued
    std::mutex m_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<std::vector<FileJob>> waiting_;
    std::deque<std::vector<CopiedFile>> finished_;
    std::size_t outstanding_ = 0;  // files queued and not yet taken
    std::size_t waiting_cap_ = 0;
    bool closing_ = false;
    bool broken_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the state above goes
};

// Closes a listing opened with fdopendir.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Walks the open folder `from`, making its folders below `dir` and handing each regular file to the pool, in the
// order the folders list them. Every folder of the source is entered from its parent's descriptor without
// following a link, and read with one listing, so the walk costs no path look-ups. An entry that cannot be read
// is counted as skipped; hook files and protected folders are left out.
Status walk_tree(const std::shared_ptr<const Fd>& from, const std::shared_ptr<const Fd>& dir, std::uint32_t& skipped,
                 CopyPool& pool) {
    const int listing_fd = ::openat(from->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
    if (!listing) {
        if (listing_fd >= 0) ::close(listing_fd);
        ++skipped;
        return ok();
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(listing.get());
        if (e == nullptr) {
            if (errno != 0) ++skipped;
            break;
        }
        std::string raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        std::string name = lossy_utf8(raw);
        if (is_hook_file(name)) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(from->fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ++skipped;
                continue;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            if (is_protected_dir(name)) continue;
            if (::mkdirat(dir->fd, raw.c_str(), 0777) != 0 && errno != EEXIST) return fail(sys_error(errno));
            Fd sub(open_dir_step(dir->fd, raw));
            if (sub.fd < 0) return fail(sys_error(errno));
            Fd sub_from(::openat(from->fd, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub_from.fd < 0) {
                ++skipped;  // the folder cannot be listed, as when it went between the listing and now
                continue;
            }
            auto shared_from = std::make_shared<const Fd>(std::move(sub_from));
            auto shared = std::make_shared<const Fd>(std::move(sub));
            if (auto r = walk_tree(shared_from, shared, skipped, pool); !r) return r;
        } else if (type == DT_REG) {
            if (auto r = pool.submit(FileJob{from, dir, std::move(raw), std::move(name)}); !r) return r;
        }
    }
    return ok();
}

// The content of the open regular file `in` (of status `st`) into `out`: a reflink where the file system shares
// blocks, else copy_file_range up to the size the file had when it was opened, else plain reads. A small file is
// one call; asking again for the end, or for a reflink the target's file system refused before, would double the
// system calls of a tree of small files.
Result<std::uint64_t> copy_content(int in, const struct stat& st, int out, CopyShared* shared) {
    if (shared == nullptr || !shared->no_reflink.load(std::memory_order_relaxed)) {
        if (::ioctl(out, FICLONE, in) == 0) return static_cast<std::uint64_t>(st.st_size);
        if (shared != nullptr && errno != EBADF && errno != EPERM) {
            shared->no_reflink.store(true, std::memory_order_relaxed);
        }
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - done), 0);
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return done;  // the file shrank since it was opened: what it holds now is copied
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) break;
        return fail(sys_error(errno));
    }
    if (done == size) return done;
    // Plain reads from wherever copy_file_range stopped.
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error(errno));
        }
        if (n == 0) return done;
        if (auto w = write_all(out, std::string_view(buf, static_cast<std::size_t>(n))); !w) return fail(w.error());
        done += static_cast<std::uint64_t>(n);
    }
}

Result<std::uint64_t> copy_opened(int in, const struct stat& st, int dir, const std::string& name, const CopyHow& how,
                                  CopyShared* shared) {
    if (S_ISDIR(st.st_mode)) return fail(sys_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(sys_error(EINVAL));
    mode_t mode = st.st_mode & 07777;
    if ((mode & 0222) == 0) mode |= 0200;  // a copy of a read-only source must stay replaceable
    std::uint64_t size = 0;
    auto fill = [&](int out) -> Status {
        auto c = copy_content(in, st, out, shared);
        if (!c) return fail(c.error());
        size = *c;
        ::fchmod(out, mode);
        return ok();
    };
    if (how.fresh) {
        Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0) return fail(sys_error(errno));
        Status st_fill = fill(out.fd);
        int fd = std::exchange(out.fd, -1);
        if (st_fill && ::close(fd) != 0) st_fill = fail(sys_error(errno));
        if (!st_fill) {
            ::unlinkat(dir, name.c_str(), 0);
            return fail(st_fill.error());
        }
        return size;
    }
    // Game files: the next repair or sync heals a copy a power cut emptied.
    if (auto w = write_via_tmp_at(dir, name, TmpName{name + std::string(kRepairTmp), {}},
                                  TmpWrite{.mode = 0600, .flush = false, .retry_read_only = true}, fill);
        !w) {
        return fail(w.error());
    }
    return size;
}

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int flock_retry(int fd, int op) {
    int rc = 0;
    while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
    }
    return rc;
}

Result<Fd> open_root(const fs::path& dir) {
    Fd f(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (f.fd < 0) return fail(sys_error(errno));
    return f;
}

Result<Fd> open_beneath(int root, const fs::path& rel, int flags, mode_t mode) {
    auto parts = components(rel);
    if (!parts) return fail(parts.error());
    if (!g_walk.load(std::memory_order_relaxed)) {
        // RESOLVE_NO_SYMLINKS covers the last component too; O_NOFOLLOW beside it would turn a link opened with
        // O_DIRECTORY into ENOTDIR instead of ELOOP.
        int fd = raw_openat2(root, joined(*parts, parts->size()), (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != ENOSYS) return fail(sys_error(errno));
        g_walk.store(true, std::memory_order_relaxed);
    }
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (parts->empty()) {
        Fd f(::openat(root, ".", flags, mode));
        if (f.fd < 0) return fail(sys_error(errno));
        return f;
    }
    auto dir = walk_dirs(root, *parts, parts->size() - 1, false);
    if (!dir) return fail(dir.error());
    const std::string& last = parts->back();
    Fd f(::openat(dir->fd, last.c_str(), flags, mode));
    if (f.fd < 0) return fail(sys_error((flags & O_DIRECTORY) != 0 ? link_errno(dir->fd, last, errno) : errno));
    return f;
}

Result<struct stat> stat_beneath(int root, const fs::path& rel) {
    auto f = open_beneath(root, rel, O_PATH);
    if (!f) return fail(f.error());
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return fail(sys_error(errno));
    if (S_ISLNK(st.st_mode)) return fail(sys_error(ELOOP));  // the walk opens a last-component link itself
    return st;
}

Result<Parent> open_parent_beneath(int root, const fs::path& rel, bool create) {
    auto parts = components(rel);
    if (!parts) return fail(parts.error());
    if (parts->empty()) return fail(sys_error(EINVAL));
    const std::size_t folders = parts->size() - 1;
    Result<Fd> dir = create || folders == 0 ? walk_dirs(root, *parts, folders, create)
                                            : open_beneath(root, joined(*parts, folders), O_PATH | O_DIRECTORY);
    if (!dir) return fail(dir.error());
    return Parent{std::move(*dir), parts->back()};
}

Result<Fd> make_dirs_beneath(int root, const fs::path& rel) {
    auto parts = components(rel);
    if (!parts) return fail(parts.error());
    return walk_dirs(root, *parts, parts->size(), true);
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
        Fd file(open_fixed_tmp(dir, tmp.fixed, m));
        if (file.fd < 0) return fail(sys_error(errno));  // nothing of ours is at the name
        return TmpFile(std::move(own), name, tmp.fixed, std::move(file), false);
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
    if (f.fd < 0 || ::fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode)) return false;
    // Refused while a write holds the file, and on a file system without locks, where no one can tell.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) return false;
    // Between the open and the lock the writer may have renamed its file into place: only the same file, still
    // under the temporary name, goes.
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, named)) return false;
    return ::unlinkat(dir, name.c_str(), 0) == 0;
}

namespace {

std::uint32_t sweep_stale_in(int dir, std::string_view ending) {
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
    std::vector<std::string> folders;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            folders.push_back(std::move(n));
        } else if (type == DT_REG && is_unique_tmp_name(n, ending)) {
            stale.push_back(std::move(n));
        }
    }
    listing.reset();  // one descriptor per level of the walk, not two
    std::uint32_t removed = 0;
    for (const std::string& n : stale) {
        if (remove_stale_tmp_at(dir, n)) ++removed;
    }
    for (const std::string& n : folders) {
        Fd sub(::openat(dir, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd >= 0) removed += sweep_stale_in(sub.fd, ending);
    }
    return removed;
}

}  // namespace

std::uint32_t sweep_stale_tmps_beneath(int root, std::string_view ending) { return sweep_stale_in(root, ending); }

Status write_beneath(int root, const fs::path& rel, bool create_parents, const TmpName& tmp, const TmpWrite& how,
                     const TmpFill& fill) {
    auto parent = open_parent_beneath(root, rel, create_parents);
    if (!parent) return fail(parent.error());
    return write_via_tmp_at(parent->dir.fd, parent->name, tmp, how, fill);
}

Result<std::uint64_t> copy_file_at(const fs::path& source, int dir, const std::string& name, const CopyHow& how) {
    // O_NONBLOCK: a FIFO swapped in for a listed file must not hang the copy; regular files ignore it.
    Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0) return fail(sys_error(errno));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return fail(sys_error(errno));
    return copy_opened(in.fd, st, dir, name, how, nullptr);
}

unsigned default_copy_workers() {
    unsigned cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1U, kDefaultCopyWorkers);
}

Status copy_tree_at(const fs::path& source, int dir, std::uint32_t total, std::uint32_t& copied, std::uint32_t& skipped,
                    const CopyProgress& progress, const CopyHow& how) {
    Fd root(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (root.fd < 0) return fail(sys_error(errno));
    // Runs on the calling thread only, so the counts and the reports need no lock and come one at a time.
    auto take = [&](const CopiedFile& done) -> Status {
        if (!done.result) {
            if (how.stop_when_full && is_out_of_space(done.result.error())) return fail(done.result.error());
            ++skipped;
            return ok();
        }
        ++copied;
        if (progress) progress(copied, total, done.name);
        return ok();
    };
    CopyPool pool(how, take);
    Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (from.fd < 0) {
        ++skipped;  // a source that cannot be listed copies nothing
        return ok();
    }
    if (auto st = walk_tree(std::make_shared<const Fd>(std::move(from)), std::make_shared<const Fd>(std::move(root)),
                            skipped, pool);
        !st) {
        return st;
    }
    return pool.finish();
}

Status remove_tree_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? ok() : fail(sys_error(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(sys_error(errno));
        return ok();
    }
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(sys_error(errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        int e = errno;
        ::close(fd);
        return fail(sys_error(e));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    Status first = ok();
    for (const std::string& n : names) {
        if (auto r = remove_tree_at(::dirfd(d), n); !r && first) first = r;
    }
    ::closedir(d);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first) first = fail(sys_error(errno));
    return first;
}

bool is_out_of_space(std::string_view error) { return error == sys_error(ENOSPC) || error == sys_error(EDQUOT); }

#ifdef QV_TESTING
void force_component_walk(bool on) { g_walk.store(on, std::memory_order_relaxed); }
#endif

}  // namespace util
