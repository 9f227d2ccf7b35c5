// Starts Xvfb, a private dbus-daemon and gnome-keyring for one test, and stops them again.
#include "desktop.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace hosttest {

namespace {

using namespace std::chrono_literals;

// Closes its descriptor at the end of the scope, also when an exception leaves it. Set fd to -1
// after closing by hand, or the destructor closes that number again.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Spawns with exactly `env`; `fds` maps child descriptors (dup2 targets) to ours.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::map<int, int>& fds) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps the target numbers
    // while our O_CLOEXEC originals vanish at exec.
    for (const auto& [target, source] : fds) posix_spawn_file_actions_adddup2(&fa, source, target);
    std::vector<char*> cargv;
    // The arrays only borrow the strings' characters, which the caller keeps alive through the
    // call, and each must end in a null pointer.
    cargv.reserve(argv.size());
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    cenv.reserve(env.size());
    for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = 0;
    // A bare name such as "Xvfb" is looked up in this process's PATH, not the one in `env`.
    // Failure comes back as the return value, not through errno.
    const int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Reads one line from `fd` within the time limit.
std::string read_line(int fd, std::chrono::milliseconds limit) {
    // On a timeout, an error or end of file the result is whatever had arrived, possibly empty;
    // callers take an empty line as a failed start.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        // The remaining time is worked out anew each round, so the limit covers the whole line and
        // not each read.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without end.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes read after the first newline are dropped, so this suits a descriptor that is read for
    // one line only.
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return line;
}

// Returns the exit status, 128 plus the signal number for a child ended by a signal (SIGTERM, 15,
// gives 143), -1 when waitpid fails, or -2 when the limit passed and the child was killed here.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
        // With WNOHANG a child that is still running gives 0, which falls through to the deadline
        // check.
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            // The child has been reaped by now, so no zombie stays. The separate value tells this
            // apart from a SIGKILL sent by someone else, which gives 137.
            return -2;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Asks the bus over a connection of its own, every 50 ms, until the name has an owner or the limit
// passes.
bool bus_name_owned(const std::string& address, const char* name, std::chrono::milliseconds limit) {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (c == nullptr) {
        g_error_free(err);
        return false;
    }
    bool owned = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!owned && std::chrono::steady_clock::now() < deadline) {
        // A failed call gives null and is simply retried. Its own timeout of 1000 ms means the
        // last call can run past the deadline by about a second.
        GVariant* r = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (r != nullptr) {
            gboolean has = FALSE;
            g_variant_get(r, "(b)", &has);
            g_variant_unref(r);
            owned = has != FALSE;
        }
        if (!owned) std::this_thread::sleep_for(50ms);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return owned;
}

}  // namespace

// The order of the steps matters: the window manager and the keyring are started with
// environment(), which needs the display number and bus address found before them. Each child is
// recorded in children_ for the destructor.
Desktop::Desktop(int width, int height, bool keyring, bool window_manager) {
    for (const char* d : {"home", "home/.local/share", "home/.config", "home/.cache", "run", "bus"}) {
        fs::create_directories(tmp_ / d);
    }
    // This becomes XDG_RUNTIME_DIR, which has to be accessible to its owner alone.
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
    // The display and the bus are not known yet, so their two servers get this short environment
    // instead of environment().
    const std::vector<std::string> base = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home().string(),
                                           "LANG=C.UTF-8"};

    // Xvfb picks a free display itself and tells it on descriptor 3.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Fd read_end{pipe_fds[0]};
    {
        // Our write end closes with this block, leaving the child's copy as the only one. If Xvfb
        // dies early, read_line then sees end of file at once instead of waiting out its 60 s.
        Fd write_end{pipe_fds[1]};
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        children_.push_back(
            spawn({"Xvfb", "-displayfd", "3", "-screen", "0",
                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
                  base, {{0, devnull}, {1, devnull}, {2, devnull}, {3, write_end.fd}}));
        ::close(devnull);
    }
    const std::string number = read_line(read_end.fd, 60s);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    // Xvfb prints the bare number, so "99" becomes ":99".
    display_ = ":" + number;

    testing_support::write_session_bus_config(tmp_ / "bus.conf", tmp_ / "bus");
    int bus_pipe[2];
    if (::pipe2(bus_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    Fd bus_read{bus_pipe[0]};
    {
        Fd bus_write{bus_pipe[1]};
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // With --nofork the daemon keeps the pid recorded here, so the destructor signals the
        // right process. Its address arrives on descriptor 3, as the display number did.
        children_.push_back(
            spawn({"dbus-daemon", "--config-file=" + (tmp_ / "bus.conf").string(), "--nofork", "--print-address=3"},
                  base, {{0, devnull}, {1, devnull}, {2, devnull}, {3, bus_write.fd}}));
        ::close(devnull);
    }
    bus_address_ = read_line(bus_read.fd, 60s);
    if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start");

    if (window_manager) {
        const int log = ::open((tmp_ / "openbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        children_.push_back(spawn({"openbox", "--sm-disable"}, environment(), {{1, log}, {2, log}}));
        ::close(log);
        // The manager is there once the root window names its check window.
        bool up = false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!up && std::chrono::steady_clock::now() < deadline) {
            auto r = testing_support::run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"},
                                                  {{"DISPLAY", display_}}, 10);
            // The exit status is not enough here; the text "window id" shows that the property is
            // set.
            up = r.out.find("window id") != std::string::npos;
            if (!up) std::this_thread::sleep_for(100ms);
        }
        if (!up) throw std::runtime_error("openbox did not start (is it installed? tools/install-deps.sh)");
    }

    if (keyring) {
        // A keyring unlocked from standard input: nobody is ever asked for a password.
        int in_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Our read end stays open to the end of the block, so the write below cannot raise SIGPIPE
        // even if the daemon has already gone.
        Fd in_read{in_pipe[0]};
        Fd in_write{in_pipe[1]};
        const int log = ::open((tmp_ / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        children_.push_back(spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                  environment(), {{0, in_read.fd}, {1, log}, {2, log}}));
        ::close(log);
        const std::string password = "test-keyring-password";
        if (::write(in_write.fd, password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
            throw std::runtime_error("gnome-keyring did not take its password");
        }
        ::close(in_write.fd);
        // Closing the pipe gives the daemon the end of file that ends the password. The -1 keeps
        // the destructor from closing a number that may be in use again.
        in_write.fd = -1;
        // Waiting for the name keeps a scenario from asking for secrets before the service can
        // answer.
        if (!bus_name_owned(bus_address_, "org.freedesktop.secrets", 60s)) {
            throw std::runtime_error("gnome-keyring did not take its name on the bus");
        }
    }
}

// Stops the children in reverse order of their start, so the keyring and window manager go before
// the bus and display they use. Each has 3 s to end before wait_bounded kills it.
Desktop::~Desktop() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        ::kill(*it, SIGTERM);
        if (wait_bounded(*it, 3s) == -2) continue;  // killed after the grace time
    }
}

// Complete only once the constructor has set display_ and bus_address_. The last entry carries the
// root directory to the child, where scenario_dir() reads it back.
std::vector<std::string> Desktop::environment() const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home().string(),
            "XDG_DATA_HOME=" + (home() / ".local/share").string(), "XDG_CONFIG_HOME=" + (home() / ".config").string(),
            "XDG_CACHE_HOME=" + (home() / ".cache").string(), "XDG_RUNTIME_DIR=" + (root() / "run").string(),
            "DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "NO_AT_BRIDGE=1",
            "AT_SPI_BUS_ADDRESS=unix:path=/nonexistent", "GDK_BACKEND=x11", "GTK_A11Y=none",
            // What the launcher's start-up sets before its window exists; scenarios open the window directly.
            "WEBKIT_DISABLE_DMABUF_RENDERER=1", std::string(kScenarioDirVar) + "=" + root().string()};
}

// Runs this same test binary again with a filter for one disabled test: "Chooser" selects
// HostScenario.DISABLED_Chooser. The new process has the private display and bus in its
// environment from the start.
Desktop::Outcome Desktop::run_scenario(const std::string& name, int timeout_s) const {
    const fs::path log = root() / ("scenario-" + name + ".log");
    // Output goes to a file because nobody reads while wait_bounded waits; a full pipe would block
    // the child.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = spawn({fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=HostScenario.DISABLED_" + name, "--gtest_also_run_disabled_tests"},
                            environment(), {{0, devnull}, {1, out}, {2, out}});
    ::close(out);
    ::close(devnull);
    Outcome o;
    o.status = wait_bounded(pid, std::chrono::seconds(timeout_s));
    o.output = testing_support::read_file(log);
    if (o.status == -2) o.output += "\n[scenario killed at its limit of " + std::to_string(timeout_s) + " s]\n";
    return o;
}

void expect_scenario_passes(const Desktop& desktop, const std::string& name, const std::string& log) {
    const Desktop::Outcome o = desktop.run_scenario(name);
    if (!log.empty()) {
        const std::string_view out(o.output);
        // Prints from the match to the end of its line, then goes on from there, so a line holding
        // the text twice is printed once.
        for (std::size_t at = out.find(log); at != std::string_view::npos; at = out.find(log, at)) {
            // The last line may lack a newline; find then gives npos, which min turns into the end
            // of the text.
            const std::size_t end = std::min(out.find('\n', at), out.size());
            std::printf("%.*s\n", static_cast<int>(end - at), out.data() + at);
            at = end;
        }
    }
    EXPECT_EQ(o.status, 0) << o.output;
    // The status alone is not enough: a filter that matches no test, as with a misspelled name,
    // also exits with 0.
    EXPECT_NE(o.output.find("[  PASSED  ] 1 test"), std::string::npos) << o.output;
}

fs::path scenario_dir() {
    // The variable is set by environment(), so a scenario started by hand without it gets an empty
    // path, which callers can test for.
    const char* d = std::getenv(kScenarioDirVar);
    return d != nullptr ? fs::path(d) : fs::path();
}

}  // namespace hosttest
