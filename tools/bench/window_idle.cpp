// The visible idle cost of the launcher's window against a bare WebKitGTK window that runs only the background scene
// at the same size: the CPU its web process uses over a fixed time while the window merely shows, the launcher at
// its sign-in gate on a fresh home.
//
// Both are started alternately on one private Xvfb display inside one dbus-run-session, each on a fresh private
// HOME; after a settling time the web process's CPU time is read twice, a fixed time apart. The figures are the
// medians over the rounds, with their ratio; CPU time is what the web process did, so a loaded machine sways it
// less than it sways wall-clock times (it still slows the frames down, and so lowers both).
//
// Environment: QV_BENCH_ROUNDS (runs of each, default 3), QV_BENCH_SETTLE_MS (from exec to the first reading,
// default 8000), QV_BENCH_IDLE_S (between the readings, default 10), QV_BENCH_CPUS (a list such as "0,1": both
// programs, and everything they start, run pinned to those cores), QV_BENCH_EARLIER (other builds of the launcher,
// separated by ':', measured in the same rounds: the one before a change, say).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRefused = 2;
constexpr const char* kWebProcess = "WebKitWebProces";  // the kernel keeps 15 characters of a name

volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int /*sig*/) { g_stop = 1; }

std::optional<fs::path> on_path(const std::string& name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        const fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

using bench::spawn;
using bench::wait_for;

// The fields of /proc/PID/stat after the name (which may hold blanks and parentheses): state first.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::vector<std::string> out;
    if (!std::getline(f, line)) return out;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return out;
    std::istringstream rest(line.substr(close + 1));
    for (std::string field; rest >> field;) out.push_back(field);
    return out;
}

std::set<pid_t> tree_of(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = stat_fields(std::stoi(name));
        if (fields.size() > 1) parent[std::stoi(name)] = std::stoi(fields[1]);
    }
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
        }
    }
    return tree;
}

std::string name_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// CPU time (user and system) the process has used so far, in seconds.
double cpu_s(pid_t pid) {
    const auto fields = stat_fields(pid);
    // utime and stime are the 14th and 15th fields of the line, the 12th and 13th after the name.
    if (fields.size() < 13) return 0;
    const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

void stop_tree(pid_t root) {
    const std::set<pid_t> tree = tree_of(root);
    ::kill(-root, SIGTERM);
    if (wait_for(root, 5s) < 0) {
        ::kill(-root, SIGKILL);
        (void)wait_for(root, 5s);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (pid_t p : tree) {
        if (p == root) continue;
        while (::kill(p, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (::kill(p, 0) == 0) ::kill(p, SIGKILL);
    }
}

struct Program {
    std::string name;
    std::vector<std::string> argv;
};

struct Reading {
    double web_pct = 0;   // the web process's CPU over the idle time, in per cent of one core
    double tree_pct = 0;  // the same for the program and everything it started
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::optional<Reading> measure(const Program& p, const fs::path& root, const std::vector<std::string>& env,
                               int settle_ms, int idle_s, int serial) {
    for (const char* d : {"home", "run", "tmp"}) fs::remove_all(root / d);
    for (const char* d : {"home/.local/share", "home/.config", "home/.cache", "run", "tmp"}) {
        fs::create_directories(root / d);
    }
    fs::permissions(root / "run", fs::perms::owner_all);
    const fs::path out = root / ("run-" + std::to_string(serial) + ".log");
    const pid_t pid = spawn(p.argv, env, out);
    if (pid < 0) return std::nullopt;
    const auto settle_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settle_ms);
    while (std::chrono::steady_clock::now() < settle_until && g_stop == 0) std::this_thread::sleep_for(50ms);
    std::optional<pid_t> web;
    for (pid_t q : tree_of(pid)) {
        if (name_of(q) == kWebProcess) web = q;
    }
    std::optional<Reading> r;
    if (web && g_stop == 0) {
        auto tree_cpu = [&] {
            double sum = 0;
            for (pid_t q : tree_of(pid)) sum += cpu_s(q);
            return sum;
        };
        const double w0 = cpu_s(*web);
        const double t0 = tree_cpu();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_s));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r = Reading{100 * (cpu_s(*web) - w0) / wall, 100 * (tree_cpu() - t0) / wall};
    } else if (!web) {
        std::fprintf(stderr, "%s: no web process after %d ms; its output:\n%s\n", p.name.c_str(), settle_ms,
                     testing_support::read_file(out).c_str());
    }
    stop_tree(pid);
    return r;
}

int inside(const fs::path& root, const std::string& display) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe): one thread
    if (bus == nullptr || *bus == '\0') {
        std::fprintf(stderr, "idle benchmark: dbus-run-session gave no session bus\n");
        return kRefused;
    }
    const int rounds = static_cast<int>(bench::env_size("QV_BENCH_ROUNDS", 3));
    const int settle_ms = static_cast<int>(bench::env_size("QV_BENCH_SETTLE_MS", 8000));
    const int idle_s = static_cast<int>(bench::env_size("QV_BENCH_IDLE_S", 10));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path home = root / "home";
    const std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "TMPDIR=" + (root / "tmp").string(), "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + std::string(bus),
        "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "AT_SPI_BUS_ADDRESS=unix:path=/nonexistent", "GSETTINGS_BACKEND=memory",
        // As the launcher sets it for itself at start-up.
        "WEBKIT_DISABLE_DMABUF_RENDERER=1"};
    std::vector<Program> programs = {
        {"bare scene", {QV_BENCH_BARE_WINDOW, "--scene", QV_BENCH_UI_DIR}},
        {"launcher", {testing_support::launcher_path().string()}},
    };
    const char* earlier = std::getenv("QV_BENCH_EARLIER");  // NOLINT(concurrency-mt-unsafe): one thread
    std::stringstream others(earlier != nullptr ? earlier : "");
    for (std::string exe; std::getline(others, exe, ':');) {
        if (!exe.empty()) programs.push_back({"earlier " + std::to_string(programs.size() - 1), {exe}});
    }
    std::map<std::string, std::vector<Reading>> readings;
    int serial = 0;
    for (int round = 0; round < rounds && g_stop == 0; ++round) {
        for (const Program& p : programs) {
            const auto r = measure(p, root, env, settle_ms, idle_s, ++serial);
            if (!r) continue;
            readings[p.name].push_back(*r);
            std::printf("round %d  %-11s web process %5.1f %%, whole program %5.1f %%\n", round + 1,
                        (p.name + ":").c_str(), r->web_pct, r->tree_pct);
        }
    }
    auto med = [&](const std::string& name, double Reading::*field) {
        std::vector<double> v;
        for (const Reading& r : readings[name]) v.push_back(r.*field);
        return median(v);
    };
    const double bare = med("bare scene", &Reading::web_pct);
    std::printf("medians over %d s visible and idle (per cent of one core):\n", idle_s);
    for (const Program& p : programs) {
        std::printf("  %-11s web process %5.1f %%, whole program %5.1f %%\n", (p.name + ":").c_str(),
                    med(p.name, &Reading::web_pct), med(p.name, &Reading::tree_pct));
    }
    bool complete = true;
    for (const Program& p : programs) {
        complete = complete && readings[p.name].size() == static_cast<std::size_t>(rounds);
        if (p.name == "bare scene" || bare <= 0) continue;
        std::printf("ratio of the %s's web process to the bare scene's: %.2f%s\n", p.name.c_str(),
                    med(p.name, &Reading::web_pct) / bare, p.name == "launcher" ? " (goal <= 1.00)" : "");
    }
    return complete ? 0 : 1;
}

// Starts Xvfb on a display of its own choosing; its pid, or -1.
pid_t start_xvfb(const fs::path& xvfb, const fs::path& root, std::string& display) {
    return bench::start_xvfb(xvfb, {"-screen", "0", "1920x1080x24"}, root, display, stop_tree);
}

// QV_BENCH_CPUS: "0,1" pins this process, and so everything it starts, to cores 0 and 1.
bool pin_from_environment() {
    const char* list = std::getenv("QV_BENCH_CPUS");  // NOLINT(concurrency-mt-unsafe): one thread
    if (list == nullptr || *list == '\0') return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream s(list);
    for (std::string cpu; std::getline(s, cpu, ',');) {
        if (!cpu.empty()) CPU_SET(std::stoi(cpu), &set);
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);
    if (argc == 4 && std::string(argv[1]) == "--inside") return inside(argv[2], argv[3]);

    const auto xvfb = on_path("Xvfb");
    const auto session = on_path("dbus-run-session");
    if (!xvfb || !session) {
        std::fprintf(stderr, "idle benchmark: Xvfb or dbus-run-session is missing (packages xvfb and dbus)\n");
        return kRefused;
    }
    for (const fs::path& exe : {fs::path(QV_BENCH_BARE_WINDOW), testing_support::launcher_path()}) {
        if (::access(exe.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "idle benchmark: %s is not built; nothing was run\n", exe.c_str());
            return kRefused;
        }
    }
    if (!pin_from_environment()) {
        std::fprintf(stderr, "idle benchmark: cannot pin to the cores of QV_BENCH_CPUS\n");
        return kRefused;
    }

    testing_support::TempDir tmp;
    const fs::path& root = tmp.path();
    for (const char* d : {"home", "tmp", "bus"}) fs::create_directories(root / d);
    std::string display;
    const pid_t x = start_xvfb(*xvfb, root, display);
    if (x < 0) {
        std::fprintf(stderr, "idle benchmark: Xvfb did not start:\n%s\n",
                     testing_support::read_file(root / "xvfb.log").c_str());
        return 1;
    }
    testing_support::write_session_bus_config(root / "bus.conf", root / "bus");
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                    "HOME=" + (root / "home").string(), "TMPDIR=" + (root / "tmp").string(),
                                    "DISPLAY=" + display};
    for (const char* v : {"QV_BENCH_ROUNDS", "QV_BENCH_SETTLE_MS", "QV_BENCH_IDLE_S", "QV_BENCH_EARLIER"}) {
        if (const char* value = std::getenv(v); value != nullptr) {  // NOLINT(concurrency-mt-unsafe): one thread
            env.push_back(std::string(v) + "=" + value);
        }
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path log = root / "inside.log";
    const pid_t inner = spawn({session->string(), "--config-file=" + (root / "bus.conf").string(), "--", self.string(),
                               "--inside", root.string(), display},
                              env, log);
    int status = 1;
    if (inner > 0) {
        std::size_t shown = 0;
        for (;;) {
            const int rc = wait_for(inner, 200ms);
            const std::string text = testing_support::read_file(log);
            if (text.size() > shown) {
                std::fwrite(text.data() + shown, 1, text.size() - shown, stdout);
                std::fflush(stdout);
                shown = text.size();
            }
            if (rc >= 0) {
                status = rc;
                break;
            }
            if (g_stop != 0) {
                ::kill(inner, SIGTERM);
                (void)wait_for(inner, 20s);
                break;
            }
        }
    }
    stop_tree(x);
    return status;
}
