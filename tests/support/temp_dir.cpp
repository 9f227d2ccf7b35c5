// Temporary folders, environment overrides and running the built programs.
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

// Gives tests a throwaway folder, environment changes that undo themselves, small file helpers and
// a way to run a program and collect its output, exit status and resource use. The folder and the
// environment are restored by destructors, so a test that fails or throws still cleans up as its
// scope unwinds. run_program starts from this process's current environment, so what EnvGuard has
// set reaches the child unless the caller's own map overrides it.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace testing_support {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, which
    // then holds the real path.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make read-only leftovers removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // A folder gets its permissions before the next increment steps into it. Links are left
        // out because fs::permissions follows them and would change a folder outside this one.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
    for (auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name saves its value. With A unset, setting it to 1 and then 2 still
    // leaves nullopt saved, so the destructor unsets it.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

void write_file(const fs::path& p, std::string_view bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open shows here too, since the stream stays in its failed state through the write.
    if (!f) throw std::runtime_error("write_file failed: " + p.string());
}

std::string read_file(const fs::path& p) {
    // A file that can't be opened reads as an empty string, without an exception.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

fs::path qv_invoke_path() { return fs::path(QV_BINARY_DIR) / "qv-invoke"; }
void write_session_bus_config(const fs::path& file, const fs::path& listen_dir) {
    std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    // 5 is the length of the placeholder. Were it gone from the text, find would give npos and
    // replace would throw.
    config.replace(config.find("@DIR@"), 5, listen_dir.string());
    write_file(file, config);
}

fs::path launcher_path() { return fs::path(QV_BINARY_DIR) / "quellmoor-vantor"; }

RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      int timeout_s, const std::string& stdin_text) {
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except for the copies dup2 makes as 0, 1 and
    // 2. An inherited write end of its own input would keep the child from ever seeing the end of
    // it.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // The caller's values win over inherited ones. An inherited name can be given an empty value
    // this way but not removed.
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_strings;
    env_strings.reserve(merged.size());
    for (auto& [k, v] : merged) env_strings.push_back(std::string(k).append("=").append(v));
    std::vector<char*> envp;
    envp.reserve(env_strings.size());
    // These pointers lead into env_strings, which must not change or go away before the spawn; the
    // same holds for args and cargv.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    cargv.reserve(args.size());
    for (auto& s : args) cargv.push_back(s.data());
    cargv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
    // The parent gives up its copies of the child's ends at once: while it held a write end
    // itself, reading the output would never reach its end.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(in_pipe[0]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("spawn failed: " + argv[0]);
    }
    // The input pipe is closed after this even when there is no text, so a child that reads its
    // input meets the end instead of waiting.
    if (!stdin_text.empty()) {
        ssize_t w = ::write(in_pipe[1], stdin_text.data(), stdin_text.size());
        (void)w;
    }
    ::close(in_pipe[1]);

    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool out_open = true;
    bool err_open = true;
    // Both outputs are drained together, so a child that fills one pipe can't stall while the
    // other is being read. The loop ends when both are closed or the time is up.
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips a negative descriptor, so an output already at its end doesn't wake it again
        // and again.
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0) break;
        char buf[8192];
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? out_open : err_open;
            // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP;
            // the read then returns 0 and marks it closed.
            if (!open || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                open = false;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int st = 0;
    struct rusage usage {};
    ::wait4(pid, &st, 0, &usage);
    // Linux gives ru_maxrss in KiB, so it needs no conversion.
    r.peak_rss_kib = usage.ru_maxrss;
    auto secs = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    r.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    // Follows the shell's convention for a death by signal: a child killed at the deadline by
    // SIGKILL, signal 9, gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace testing_support
