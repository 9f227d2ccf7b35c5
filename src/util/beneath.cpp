// Files and folders opened beneath a root folder without following a symbolic link in any component.
#include "util/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "util/fs.hpp"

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

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

Result<Fd> enter_dir_at(int dir, const std::string& name) {
    Fd sub(open_dir_step(dir, name));
    if (sub.fd < 0) return fail(sys_error(errno));
    return sub;
}

#ifdef QV_TESTING
void force_component_walk(bool on) { g_walk.store(on, std::memory_order_relaxed); }
#endif

}  // namespace util
