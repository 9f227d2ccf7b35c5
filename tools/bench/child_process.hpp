// The benchmarks' child programs: each started in a process group of its own with its output in a file, and waited
// for within a bound; and the private X server they run on.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Starts `argv` with the environment `env`, standard input from /dev/null and both outputs appended to `out`;
// `extra_fd`, when given, becomes the child's descriptor 3. Answers the child's pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& out, int extra_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
    // Its own process group, so that a stop reaches everything it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));  // NOLINT: posix_spawn
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));  // NOLINT: posix_spawn
    cenv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Waits for `pid` at most `limit`; -1 when it is still running.
inline int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return 0;
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Starts Xvfb with `args` (its display and screen) and waits at most 30 s for the display number it writes to
// descriptor 3. Answers its pid with `display` set to ":N", or -1; a server that started but named no display is
// stopped with `stop`.
inline pid_t start_xvfb(const std::filesystem::path& xvfb, const std::vector<std::string>& args,
                        const std::filesystem::path& root, std::string& display, void (*stop)(pid_t)) {
    using namespace std::chrono_literals;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                          "TMPDIR=" + (root / "tmp").string()};
    std::vector<std::string> argv = {xvfb.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* a : {"-displayfd", "3", "-nolisten", "tcp", "-nolisten", "unix", "-nolock", "-noreset"}) {
        argv.emplace_back(a);
    }
    const pid_t pid = spawn(argv, env, root / "xvfb.log", fds[1]);
    ::close(fds[1]);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (pid > 0 && got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buf[64];
        const ssize_t k = ::read(fds[0], buf, sizeof buf);
        if (k > 0) {
            got.append(buf, static_cast<std::size_t>(k));
        } else if (k == 0 || wait_for(pid, 0ms) >= 0) {
            break;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ::close(fds[0]);
    if (pid > 0 && got.find('\n') != std::string::npos) {
        display = ":" + got.substr(0, got.find('\n'));
        return pid;
    }
    if (pid > 0) stop(pid);
    return -1;
}

}  // namespace bench
