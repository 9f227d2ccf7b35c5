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

std::string name_text(const fs::path& p) { return lossy_utf8(p.filename().native()); }

// One file of a tree copy: its source, and the open target folder it goes into under its own raw name.
struct FileJob {
    std::shared_ptr<const Fd> dir;
    std::string raw;
    fs::path source;
    std::string name;  // as reported
};

struct CopiedFile {
    std::string name;
    Result<std::uint64_t> result;
};

// Short enough to be built without allocating, when allocating is what failed.
constexpr const char* kOutOfMemory = "out of memory";

Result<std::uint64_t> copy_job(const FileJob& job, const CopyHow& how) {
    try {
        return copy_file_at(job.source, job.dir->fd, job.raw, how);
    } catch (const std::bad_alloc&) {
        return fail(std::string(kOutOfMemory));  // this file is not copied; the next may be
    }
}

// The files of one tree copy, copied on a bounded set of threads. Finished files go back to the calling
// thread, which hands each to `take` in the order they finished; a failing `take` stops the copy. At most a
// few files per worker wait at any time, which bounds the folders held open. Without threads (one worker, or
// none could be started) each file is copied at once on the calling thread.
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
        waiting_cap_ = 4 * threads_.size();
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

    // Hands one file over; first takes every finished file, and waits for one while too many wait.
    Status submit(FileJob job) {
        if (threads_.empty()) return take_(CopiedFile{job.name, copy_job(job, how_)});
        std::unique_lock lock(m_);
        for (;;) {
            if (auto st = take_finished(lock); !st) return st;
            if (broken_) return fail(std::string(kOutOfMemory));
            if (waiting_.size() < waiting_cap_) break;
            done_cv_.wait(lock, [this] { return broken_ || !finished_.empty(); });
        }
        waiting_.push_back(std::move(job));
        ++outstanding_;
        lock.unlock();
        work_cv_.notify_one();
        return ok();
    }

    // Takes every file handed over, waiting for the last ones.
    Status finish() {
        std::unique_lock lock(m_);
        while (outstanding_ > 0) {
            done_cv_.wait(lock, [this] { return broken_ || !finished_.empty(); });
            if (auto st = take_finished(lock); !st) return st;
            if (broken_) return fail(std::string(kOutOfMemory));
        }
        return ok();
    }

private:
    Status take_finished(std::unique_lock<std::mutex>& lock) {
        while (!finished_.empty()) {
            CopiedFile done = std::move(finished_.front());
            finished_.pop_front();
            --outstanding_;
            lock.unlock();
            Status st = take_(done);
            lock.lock();
            if (!st) return st;
        }
        return ok();
    }

    void work() {
        std::unique_lock lock(m_);
        for (;;) {
            work_cv_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
            if (closing_) return;
            FileJob job = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            Result<std::uint64_t> result = copy_job(job, how_);
            job.dir.reset();  // a folder is closed as soon as its last file is copied
            lock.lock();
            try {
                finished_.push_back(CopiedFile{std::move(job.name), std::move(result)});
            } catch (const std::bad_alloc&) {
                broken_ = true;  // a file that cannot be reported would be waited for forever
            }
            done_cv_.notify_one();
        }
    }

    CopyHow how_;
    Take take_;
    std::mutex m_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<FileJob> waiting_;
    std::deque<CopiedFile> finished_;
    std::size_t outstanding_ = 0;  // handed over and not yet taken
    std::size_t waiting_cap_ = 0;
    bool closing_ = false;
    bool broken_ = false;
    std::vector<std::jthread> threads_;  // last: joined before the state above goes
};

// Walks `source`, making its folders below `dir` and handing each regular file to the pool, in the order the
// folders list them. An entry that cannot be read is counted as skipped; hook files and protected folders
// are left out.
Status walk_tree(const fs::path& source, const std::shared_ptr<const Fd>& dir, std::uint32_t& skipped, CopyPool& pool) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) {
        ++skipped;
        return ok();
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            ++skipped;
            break;
        }
        const fs::directory_entry& entry = *it;
        std::string raw = entry.path().filename().native();
        std::string name = name_text(entry.path());
        if (is_hook_file(name)) continue;
        std::error_code tec;
        fs::file_status st = entry.symlink_status(tec);
        if (tec) {
            ++skipped;
            continue;
        }
        if (fs::is_directory(st)) {
            if (is_protected_dir(name)) continue;
            if (::mkdirat(dir->fd, raw.c_str(), 0777) != 0 && errno != EEXIST) return fail(sys_error(errno));
            auto sub = enter_dir_at(dir->fd, raw);
            if (!sub) return fail(sub.error());
            auto shared = std::make_shared<const Fd>(std::move(*sub));
            if (auto r = walk_tree(entry.path(), shared, skipped, pool); !r) return r;
        } else if (fs::is_regular_file(st)) {
            if (auto r = pool.submit(FileJob{dir, std::move(raw), entry.path(), std::move(name)}); !r) return r;
        }
    }
    return ok();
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

Result<std::uint64_t> copy_file_at(const fs::path& source, int dir, const std::string& name, const CopyHow& how) {
    // O_NONBLOCK: a FIFO swapped in for a listed file must not hang the copy; regular files ignore it.
    Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0) return fail(sys_error(errno));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return fail(sys_error(errno));
    if (S_ISDIR(st.st_mode)) return fail(sys_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(sys_error(EINVAL));
    std::uint64_t size = 0;
    auto fill = [&](int out) -> Status {
        if (auto c = copy_fd(in.fd, out); !c) return c;
        mode_t mode = st.st_mode & 07777;
        if ((mode & 0222) == 0) mode |= 0200;  // a copy of a read-only source must stay replaceable
        ::fchmod(out, mode);
        struct stat done {};
        size = ::fstat(out, &done) == 0 ? static_cast<std::uint64_t>(done.st_size)
                                        : static_cast<std::uint64_t>(st.st_size);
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

unsigned default_copy_workers() {
    unsigned cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1U, kMaxCopyWorkers);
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
    if (auto st = walk_tree(source, std::make_shared<const Fd>(std::move(root)), skipped, pool); !st) return st;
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
    auto dir = open_root(target.parent_path());
    if (!dir) return fail(dir.error());
    return copy_file_at(source, dir->fd, target.filename().native(), CopyHow{});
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
    std::error_code ec;
    fs::remove_all(p, ec);  // removes links themselves, never what they point to
    if (ec) return fail(sys_error(ec));
    return ok();
}

}  // namespace util
