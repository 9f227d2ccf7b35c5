// Copies of files and whole trees, on a pool of threads where asked, and removals of trees; never through a link.
#include "util/tree_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/beneath.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/tmp_file.hpp"

namespace util {
namespace fs = std::filesystem;
namespace {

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
            auto sub = enter_dir_at(dir->fd, raw);
            if (!sub) return fail(sub.error());
            Fd sub_from(::openat(from->fd, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub_from.fd < 0) {
                ++skipped;  // the folder cannot be listed, as when it went between the listing and now
                continue;
            }
            auto shared_from = std::make_shared<const Fd>(std::move(sub_from));
            auto shared = std::make_shared<const Fd>(std::move(*sub));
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

Status copy_fd(int in_fd, int out_fd) {
    // A reflink shares the blocks outright where the file system can (btrfs, xfs).
    if (::ioctl(out_fd, FICLONE, in_fd) == 0) return ok();
    bool range_ok = true;
    for (;;) {
        ssize_t n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return ok();
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
            range_ok = false;
            break;
        }
        return fail(sys_error(errno));
    }
    if (!range_ok) {
        // Fall back to plain reads from wherever copy_file_range stopped.
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(in_fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(sys_error(errno));
            }
            if (n == 0) break;
            if (auto st = write_all(out_fd, std::string_view(buf, static_cast<std::size_t>(n))); !st) return st;
        }
    }
    return ok();
}

Result<std::uint64_t> copy_opened_file_at(int in, const struct stat& st, int dir, const std::string& name,
                                          const CopyHow& how) {
    return copy_opened(in, st, dir, name, how, nullptr);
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
    auto from = open_root(source);
    if (!from) {
        ++skipped;  // a source that cannot be listed copies nothing
        return ok();
    }
    return copy_opened_tree_at(from->fd, dir, total, copied, skipped, progress, how);
}

Status copy_opened_tree_at(int source_dir, int dir, std::uint32_t total, std::uint32_t& copied, std::uint32_t& skipped,
                           const CopyProgress& progress, const CopyHow& how) {
    Fd root(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (root.fd < 0) return fail(sys_error(errno));
    Fd from(::fcntl(source_dir, F_DUPFD_CLOEXEC, 0));
    if (from.fd < 0) return fail(sys_error(errno));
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
    if (auto st = walk_tree(std::make_shared<const Fd>(std::move(from)), std::make_shared<const Fd>(std::move(root)),
                            skipped, pool);
        !st) {
        return st;
    }
    return pool.finish();
}

Status copy_tree(const fs::path& source, const fs::path& target, std::uint32_t total, std::uint32_t& copied,
                 std::uint32_t& skipped, const CopyProgress& progress) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(sys_error(ec));
    auto dir = open_root(target);
    if (!dir) return fail(dir.error());
    return copy_tree_at(source, dir->fd, total, copied, skipped, progress, CopyHow{});
}

Result<std::uint64_t> copy_file_force(const fs::path& source, const fs::path& target) {
    // The source is opened once beneath its folder, through no link and without waiting on a FIFO, and judged by
    // what was opened.
    auto from = open_root(source.parent_path());
    if (!from) return fail(from.error());
    auto in = open_beneath(from->fd, source.filename(), O_RDONLY | O_NONBLOCK);
    if (!in) return fail(in.error());
    struct stat st {};
    if (::fstat(in->fd, &st) != 0) return fail(sys_error(errno));
    auto dir = open_root(target.parent_path());
    if (!dir) return fail(dir.error());
    return copy_opened(in->fd, st, dir->fd, target.filename().native(), CopyHow{}, nullptr);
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

Status remove_tree_nofollow(const fs::path& p) {
    // By descriptor beneath the parent: links in the tree are removed themselves, never followed.
    const fs::path target = p.has_filename() ? p : p.parent_path();
    auto parent = open_root(target.parent_path());
    if (!parent) return parent.error() == sys_error(ENOENT) ? ok() : fail(parent.error());
    return remove_tree_at(parent->fd, target.filename().native());
}

}  // namespace util
