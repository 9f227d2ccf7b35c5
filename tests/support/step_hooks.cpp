// The system calls of a test program that run a test's one-shot actions first; see step_hooks.hpp.
#include "support/step_hooks.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cstdarg>
#include <mutex>
#include <string_view>
#include <utility>

namespace testing_support {
namespace {

// Holds four slots of one action each and replaces flock, renameat, openat and opendir, so that
// calls reaching these definitions look at a slot first. A test fills a slot through a before_
// function; the replacement checks its own condition, takes a fitting action out, runs it and then
// passes the call to the next definition of the same name. All threads share the slots under one
// mutex. A slot with an empty action is free, which is how step_pending tells.
struct Step {
    std::string match;  // a suffix of the old name, or a folder's last component
    std::function<void()> action;
};

struct Steps {
    std::mutex lock;
    Step writer_lock;
    Step try_lock;
    Step rename;
    Step open_dir;
};

Steps& steps() {
    static Steps s;
    return s;
}

std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/a/b//" has become "/a/b" by now and gives "b"; a bare "b" gives itself, and "/" gives an
    // empty name.
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Takes the action of `step` out when `fits` says this call is its point, so it runs once and unlocked.
template <typename Fits>
std::function<void()> take(Step Steps::*which, const Fits& fits) {
    Steps& s = steps();
    std::lock_guard guard(s.lock);
    Step& step = s.*which;
    if (!step.action || !fits(step.match)) return {};
    // The slot is emptied under the lock, but the caller runs the action after the guard is gone.
    // Run under it, an action that renames or locks a file would come back here and block on the
    // same mutex.
    return std::exchange(step.action, nullptr);
}

void run(const std::function<void()>& action) {
    if (action) action();
}

void set(Step Steps::*which, std::string match, std::function<void()> action) {
    Steps& s = steps();
    std::lock_guard guard(s.lock);
    // The whole slot is replaced, so a second action for the same point drops one still waiting.
    s.*which = Step{std::move(match), std::move(action)};
}

template <typename Fn>
Fn real(const char* name) {
    // RTLD_NEXT searches only the objects after this one, so the replacement does not find itself
    // and recurse.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void before_writer_lock(std::function<void()> action) { set(&Steps::writer_lock, {}, std::move(action)); }
void before_try_lock(std::function<void()> action) { set(&Steps::try_lock, {}, std::move(action)); }
void before_rename(std::string suffix, std::function<void()> action) {
    set(&Steps::rename, std::move(suffix), std::move(action));
}
void before_open_dir(std::string name, std::function<void()> action) {
    set(&Steps::open_dir, std::move(name), std::move(action));
}

bool step_pending() {
    Steps& s = steps();
    std::lock_guard guard(s.lock);
    return s.writer_lock.action || s.try_lock.action || s.rename.action || s.open_dir.action;
}

void clear_steps() {
    Steps& s = steps();
    std::lock_guard guard(s.lock);
    s.writer_lock = {};
    s.try_lock = {};
    s.rename = {};
    s.open_dir = {};
}

}  // namespace testing_support

namespace ts = testing_support;

extern "C" int flock(int fd, int op) noexcept {
    static const auto real_flock = ts::real<int (*)(int, int)>("flock");
    if ((op & LOCK_EX) != 0) {
        // The access mode tells the two points apart: write-only takes the writer's action,
        // blocking or not, while another mode also needs LOCK_NB. Shared locks and unlocks pass
        // straight on.
        const int mode = ::fcntl(fd, F_GETFL);
        auto any = [](const std::string&) { return true; };
        if (mode >= 0 && (mode & O_ACCMODE) == O_WRONLY) {
            ts::run(ts::take(&ts::Steps::writer_lock, any));
        } else if ((op & LOCK_NB) != 0) {
            ts::run(ts::take(&ts::Steps::try_lock, any));
        }
    }
    return real_flock(fd, op);
}

extern "C" int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) noexcept {
    static const auto real_renameat = ts::real<int (*)(int, const char*, int, const char*)>("renameat");
    const std::string_view old_name = old_path;
    // The action is spent even if the real rename then fails. An empty suffix fits every name.
    ts::run(ts::take(&ts::Steps::rename, [old_name](const std::string& suffix) { return old_name.ends_with(suffix); }));
    return real_renameat(old_dir, old_path, new_dir, new_path);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the C library's own signature, which a replacement must keep
extern "C" int openat(int dir, const char* path, int flags, ...) {
    static const auto real_openat = ts::real<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if ((flags & O_DIRECTORY) != 0) {
        const std::string_view name = ts::last_component(path);
        ts::run(ts::take(&ts::Steps::open_dir, [name](const std::string& want) { return name == want; }));
    }
    return real_openat(dir, path, flags, mode);
}

// Shares its slot with openat, so whichever opens the named folder first takes the action.
extern "C" DIR* opendir(const char* path) {
    static const auto real_opendir = ts::real<DIR* (*)(const char*)>("opendir");
    const std::string_view name = ts::last_component(path);
    ts::run(ts::take(&ts::Steps::open_dir, [name](const std::string& want) { return name == want; }));
    return real_opendir(path);
}
