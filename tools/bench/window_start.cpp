// The launcher's start-up against a bare WebKitGTK window: exec to the first bridge message, exec to the
// page's first gateway request, exec to the sign-in gate drawn, and memory a few seconds after start.
//
// Both programs are started alternately on one private Xvfb display inside one dbus-run-session, each time
// on a fresh private HOME, as a new user would start them. The bare window prints when its one message
// arrives; the launcher, run with QV_STARTUP_MARKS=1, prints when the page's first command arrives and when its
// first command for the gateway host (the service-status probe on a fresh start) does. "Drawn"
// is watched on the screen itself: a warm-up run of each program shows where its title settles and what
// it looks like, and the timed runs take the first moment from which the screen shows exactly that.
//
// Environment: QV_BENCH_ROUNDS (timed runs of each program, default 5), QV_BENCH_SETTLE_MS (how long after
// exec memory is read and the screen is watched, default 6000), QV_BENCH_EARLIER (other builds of the
// launcher, separated by ':', measured in the same runs: the one before a change, say).
//
// Nothing outside its own temporary folder is written: the X server is told to keep no lock file and to
// listen only on an abstract socket, and the session bus listens in the temporary folder.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRefused = 2;
constexpr int kScreenW = 1920;
constexpr int kScreenH = 1080;
// Half the width of the screen's middle column that is searched for the title.
constexpr int kColumnHalf = 260;
// The title is light on a dark page: a pixel of it has at least this luminance (0-255). The bare window's gold
// heading has about 181, the gate's logo and title about 228; the gate's accent labels and the background
// behind its veil stay below.
constexpr int kLightLuma = 170;
// Rows of light pixels closer than this belong to one block: the gate's logo and the title under it do, the
// fields further down do not.
constexpr int kBlockGap = 30;
// A sample shows the settled title when at most this share of its pixels differ from the reference by more
// than kPixelReach in some channel (the page's background animation shows faintly through the gate).
constexpr double kDifferingShare = 0.01;
constexpr int kPixelReach = 40;
constexpr auto kSamplePause = 4ms;

std::atomic<bool> g_stop{false};

extern "C" void on_signal(int /*sig*/) { g_stop = true; }

long long now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::optional<fs::path> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): one thread
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

using bench::spawn;
using bench::wait_for;

// --- process trees and memory ----------------------------------------------------------------------------

std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses, so read after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        out[std::stoi(name)] = ppid;
    }
    return out;
}

std::set<pid_t> tree_of(pid_t root) {
    const auto all = parents();
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : all) {
            if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
        }
    }
    return tree;
}

struct Memory {
    long long pss_kib = 0;
    long long private_kib = 0;
};

// PSS and private memory of the process and everything it started. PSS shares a library's pages among every
// process on the machine that maps them, so it drops while other web views run elsewhere; private memory
// does not, which makes it the steadier of the two on a shared machine.
Memory tree_memory(pid_t root) {
    Memory m;
    for (pid_t pid : tree_of(root)) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        long long kib = 0;
        std::string unit;
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream l(line);
            if (!(l >> key >> kib >> unit)) continue;
            if (key == "Pss:") m.pss_kib += kib;
            if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_kib += kib;
        }
    }
    return m;
}

// CPU time the process and everything it started have used so far, in seconds: less swayed by the other load
// of the machine than the wall-clock times, so it shows what a change did on a busy machine.
double tree_cpu_s(pid_t root) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    unsigned long long sum = 0;
    for (pid_t pid : tree_of(root)) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string field;
        // Fields after the name: state is the 3rd of the line; utime and stime are the 14th and 15th.
        for (int i = 3; i <= 13 && rest >> field; ++i) {
        }
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        rest >> utime >> stime;
        sum += utime + stime;
    }
    return ticks > 0 ? static_cast<double>(sum) / static_cast<double>(ticks) : 0;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Ends a program and everything it started; bounded.
void stop_tree(pid_t root) {
    const std::set<pid_t> tree = tree_of(root);
    ::kill(-root, SIGTERM);
    ::kill(root, SIGTERM);
    if (wait_for(root, 5s) < 0) {
        ::kill(-root, SIGKILL);
        ::kill(root, SIGKILL);
        (void)wait_for(root, 5s);
    }
    // The web engine's helpers end when their parent's socket closes; whatever is left goes by force.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (pid_t p : tree) {
        if (p == root) continue;
        while (alive(p) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (alive(p)) ::kill(p, SIGKILL);
    }
}

// --- the screen -------------------------------------------------------------------------------------------

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

using Pixels = std::vector<std::uint32_t>;

std::optional<Pixels> grab(Display* dpy, const Rect& r) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), r.x, r.y, static_cast<unsigned>(r.w),
                            static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
    if (img == nullptr) return std::nullopt;
    Pixels px(static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h));
    for (int y = 0; y < r.h; ++y) {
        for (int x = 0; x < r.w; ++x) {
            px[static_cast<std::size_t>(y) * r.w + x] = static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFFU;
        }
    }
    XDestroyImage(img);
    return px;
}

int channel(std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xFFU); }

bool light(std::uint32_t p) {
    return 299 * channel(p, 16) + 587 * channel(p, 8) + 114 * channel(p, 0) >= 1000 * kLightLuma;
}

bool same_picture(const Pixels& a, const Pixels& b) {
    if (a.size() != b.size()) return false;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int shift : {0, 8, 16}) {
            if (std::abs(channel(a[i], shift) - channel(b[i], shift)) > kPixelReach) {
                ++differing;
                break;
            }
        }
    }
    return static_cast<double>(differing) <= kDifferingShare * static_cast<double>(a.size());
}

// Where the title is once a program has settled, and how it looks then.
struct Probe {
    Rect rect;
    Pixels reference;
};

// The topmost block of light pixels in the screen's middle column: the bare window's heading, the gate's logo
// with the title under it.
std::optional<Probe> find_title(Display* dpy) {
    const Rect column{kScreenW / 2 - kColumnHalf, 0, 2 * kColumnHalf, kScreenH};
    auto px = grab(dpy, column);
    if (!px) return std::nullopt;
    int x0 = column.w;
    int y0 = -1;
    int x1 = -1;
    int y1 = -1;
    int count = 0;
    for (int y = 0; y < column.h; ++y) {
        if (y1 >= 0 && y - y1 > kBlockGap) break;  // the block has ended
        for (int x = 0; x < column.w; ++x) {
            if (!light((*px)[static_cast<std::size_t>(y) * column.w + x])) continue;
            ++count;
            if (y0 < 0) y0 = y;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y1 = y;
        }
    }
    if (count < 100) return std::nullopt;
    constexpr int kPad = 6;
    Probe probe;
    probe.rect.x = column.x + std::max(0, x0 - kPad);
    probe.rect.y = std::max(0, y0 - kPad);
    probe.rect.w = std::min(column.x + column.w, column.x + x1 + kPad + 1) - probe.rect.x;
    probe.rect.h = std::min(kScreenH, y1 + kPad + 1) - probe.rect.y;
    auto ref = grab(dpy, probe.rect);
    if (!ref) return std::nullopt;
    probe.reference = std::move(*ref);
    return probe;
}

// --- one program ------------------------------------------------------------------------------------------

struct Program {
    std::string name;
    std::string first_label;  // what its first message is
    std::string drawn_label;  // what its title drawn means
    fs::path exe;
    std::string mark;      // the line naming the first message
    bool gateway = false;  // also marks its first gateway request
    std::optional<Probe> probe;
};

struct Run {
    std::optional<double> main_loop_s;  // the window built and the page requested, the main loop starting
    std::optional<double> first_s;
    std::optional<double> gateway_s;
    std::optional<double> drawn_s;
    double pss_mib = 0;
    double private_mib = 0;
    double cpu_s = 0;
    std::optional<double> cpu_first_s;  // CPU time of the tree when the first message was seen
    std::string problem;
};

class Bench {
public:
    Bench(fs::path root, std::string display, std::string bus)
        : root_(std::move(root)), display_(std::move(display)), bus_(std::move(bus)) {}

    bool open() {
        dpy_ = XOpenDisplay(display_.c_str());
        return dpy_ != nullptr;
    }
    ~Bench() {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    Run run(Program& p, int settle_ms, bool calibrate);

private:
    void fresh_home() const;
    [[nodiscard]] std::vector<std::string> environment() const;

    fs::path root_;
    std::string display_;
    std::string bus_;
    Display* dpy_ = nullptr;
    int serial_ = 0;
};

void Bench::fresh_home() const {
    fs::remove_all(root_ / "home");
    fs::remove_all(root_ / "run");
    fs::remove_all(root_ / "tmp");
    for (const char* d : {"home/.local/share", "home/.config", "home/.cache", "run", "tmp"}) {
        fs::create_directories(root_ / d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);
}

std::vector<std::string> Bench::environment() const {
    const fs::path home = root_ / "home";
    return {"PATH=/usr/local/bin:/usr/bin:/bin",
            "LANG=C.UTF-8",
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "TMPDIR=" + (root_ / "tmp").string(),
            "DISPLAY=" + display_,
            "DBUS_SESSION_BUS_ADDRESS=" + bus_,
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            "AT_SPI_BUS_ADDRESS=unix:path=/nonexistent",
            "GSETTINGS_BACKEND=memory",
            "QV_STARTUP_MARKS=1"};
}

// The start-up marks a program has written so far: name to monotonic nanoseconds.
std::map<std::string, long long> read_marks(const fs::path& out) {
    std::map<std::string, long long> marks;
    std::istringstream lines(testing_support::read_file(out));
    std::string line;
    constexpr std::string_view kPrefix = "startup-mark ";
    while (std::getline(lines, line)) {
        if (line.rfind(kPrefix, 0) != 0) continue;
        std::istringstream l(line.substr(kPrefix.size()));
        std::string name;
        long long ns = 0;
        if (l >> name >> ns) marks.emplace(name, ns);
    }
    return marks;
}

Run Bench::run(Program& p, int settle_ms, bool calibrate) {
    Run r;
    fresh_home();
    const fs::path out = root_ / ("run-" + std::to_string(++serial_) + ".log");
    std::vector<std::pair<long long, bool>> samples;
    const long long t0 = now_ns();
    const pid_t pid = spawn({p.exe.string()}, environment(), out);
    if (pid < 0) {
        r.problem = "cannot start " + p.exe.string();
        return r;
    }
    // Watched until the settle time has passed and the first message came at least 2 s ago; a loaded machine
    // gets up to 30 s.
    const long long settle = t0 + static_cast<long long>(settle_ms) * 1000000LL;
    const long long give_up = t0 + 30LL * 1000000000LL;
    std::optional<long long> first;
    bool exited = false;
    // With a title to watch, also until it has shown as settled for a second.
    const bool watch = !calibrate && p.probe;
    std::optional<long long> settled_since;
    for (int i = 0; !g_stop; ++i) {
        const long long now = now_ns();
        const bool drawn = !watch || (settled_since && now >= *settled_since + 1000000000LL);
        if (now >= give_up || (now >= settle && first && now >= *first + 2000000000LL && drawn)) break;
        if (watch) {
            auto px = grab(dpy_, p.probe->rect);
            const bool same = px && same_picture(*px, p.probe->reference);
            samples.emplace_back(now_ns(), same);
            if (!same) {
                settled_since.reset();
            } else if (!settled_since) {
                settled_since = samples.back().first;
            }
        }
        if (!first) {
            const auto marks = read_marks(out);
            if (auto it = marks.find(p.mark); it != marks.end()) {
                first = it->second;
                r.cpu_first_s = tree_cpu_s(pid);
            }
        }
        if (wait_for(pid, 0ms) >= 0) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(kSamplePause);
    }
    if (exited) {
        r.problem = p.name + " ended during start-up; see its output:\n" + testing_support::read_file(out);
        return r;
    }
    const Memory mem = tree_memory(pid);
    r.pss_mib = static_cast<double>(mem.pss_kib) / 1024.0;
    r.private_mib = static_cast<double>(mem.private_kib) / 1024.0;
    r.cpu_s = tree_cpu_s(pid);
    if (calibrate) {
        // A loaded machine may take longer to draw the first time; the title is looked for a while longer.
        const long long wait_more = now_ns() + 20LL * 1000000000LL;
        while (!(p.probe = find_title(dpy_)) && now_ns() < wait_more && !g_stop) std::this_thread::sleep_for(250ms);
        if (!p.probe) r.problem = p.name + ": no light title on the screen after start-up; drawing is not timed";
    }
    stop_tree(pid);

    const auto marks = read_marks(out);
    if (auto it = marks.find(p.mark); it != marks.end()) r.first_s = static_cast<double>(it->second - t0) / 1e9;
    if (auto it = marks.find("main-loop"); it != marks.end()) {
        r.main_loop_s = static_cast<double>(it->second - t0) / 1e9;
    }
    if (auto it = marks.find("first-gateway"); p.gateway && it != marks.end()) {
        r.gateway_s = static_cast<double>(it->second - t0) / 1e9;
    }
    if (!r.first_s && r.problem.empty()) r.problem = p.name + ": no \"" + p.mark + "\" line in its output";
    if (p.gateway && !r.gateway_s && r.problem.empty())
        r.problem = p.name + ": no \"first-gateway\" line in its output";
    // Drawn: the first sample from which every later one shows the settled title.
    std::optional<long long> since;
    for (const auto& [t, same] : samples) {
        if (!same) {
            since.reset();
        } else if (!since) {
            since = t;
        }
    }
    if (since) r.drawn_s = static_cast<double>(*since - t0) / 1e9;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_text() {
    std::ifstream f("/proc/loadavg");
    std::string a;
    std::string b;
    std::string c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string secs(const std::optional<double>& v) {
    if (!v) return "   n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%6.3f", *v);
    return buf;
}

// QV_BENCH_EARLIER: other launcher builds, separated by ':'.
std::vector<fs::path> other_builds() {
    std::vector<fs::path> out;
    const char* v = std::getenv("QV_BENCH_EARLIER");  // NOLINT(concurrency-mt-unsafe): one thread
    std::stringstream list(v != nullptr ? v : "");
    std::string item;
    while (std::getline(list, item, ':')) {
        if (!item.empty()) out.push_back(fs::absolute(item));
    }
    return out;
}

// A build is named by its file, or by its folder when the file has the program's own name.
std::string build_name(const fs::path& exe) {
    const fs::path own = testing_support::launcher_path().filename();
    return exe.filename() == own ? exe.parent_path().filename().string() : exe.filename().string();
}

// Inside the session bus: the runs themselves.
int inside(const fs::path& root, const std::string& display) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe): one thread
    if (bus == nullptr || *bus == '\0') {
        std::fprintf(stderr, "window benchmark: dbus-run-session gave no session bus\n");
        return kRefused;
    }
    const int rounds = static_cast<int>(bench::env_size("QV_BENCH_ROUNDS", 5));
    const int settle_ms = static_cast<int>(bench::env_size("QV_BENCH_SETTLE_MS", 6000));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Bench bench(root, display, bus);
    if (!bench.open()) {
        std::fprintf(stderr, "window benchmark: cannot open the display %s\n", display.c_str());
        return 1;
    }
    std::vector<Program> programs = {
        {"bare window", "first message", "page drawn", QV_BENCH_BARE_WINDOW, "first-message", false, std::nullopt},
        {"launcher", "first command", "sign-in gate drawn", testing_support::launcher_path(), "first-command", true,
         std::nullopt},
    };
    // Other builds of the launcher, the one before a change say, measured in the same runs.
    for (const fs::path& other : other_builds()) {
        programs.push_back(
            {build_name(other), "first command", "sign-in gate drawn", other, "first-command", true, std::nullopt});
    }
    const std::size_t n = programs.size();
    std::printf("window start-up: %d runs of each, memory after %d ms; %u cores, load %s\n", rounds, settle_ms,
                std::thread::hardware_concurrency(), load_text().c_str());
    // The warm-up runs fill the page cache for all alike and find each program's title.
    for (Program& p : programs) {
        Run r = bench.run(p, settle_ms, true);
        if (!r.problem.empty()) std::printf("warm-up: %s\n", r.problem.c_str());
        if (p.probe) {
            std::printf("warm-up: %s title watched at %d,%d size %dx%d\n", p.name.c_str(), p.probe->rect.x,
                        p.probe->rect.y, p.probe->rect.w, p.probe->rect.h);
        }
        if (g_stop) return 1;
    }
    std::map<std::string, std::vector<Run>> runs;
    for (int round = 0; round < rounds && !g_stop; ++round) {
        // Each round starts with another program, so that none always follows the same one.
        for (std::size_t k = 0; k < n && !g_stop; ++k) {
            Program& p = programs[(static_cast<std::size_t>(round) + k) % n];
            Run r = bench.run(p, settle_ms, false);
            const std::string loop = r.main_loop_s ? ", main loop " + secs(r.main_loop_s) + " s" : "";
            const std::string gateway = p.gateway ? ", first gateway request " + secs(r.gateway_s) + " s" : "";
            std::printf(
                "run %d %-14s %s %s s%s, %s %s s, PSS %6.1f MiB, private %6.1f MiB, CPU %s s to the first, "
                "%5.2f s in all%s%s%s\n",
                round + 1, p.name.c_str(), p.first_label.c_str(), secs(r.first_s).c_str(), gateway.c_str(),
                p.drawn_label.c_str(), secs(r.drawn_s).c_str(), r.pss_mib, r.private_mib, secs(r.cpu_first_s).c_str(),
                r.cpu_s, loop.c_str(), r.problem.empty() ? "" : "  -- ", r.problem.c_str());
            runs[p.name].push_back(std::move(r));
        }
    }
    if (g_stop) return 1;

    // The median of one figure over a program's runs; a failed run counts only with the figures it has.
    auto med = [&](const std::string& name, auto figure) -> std::optional<double> {
        std::vector<double> v;
        for (const Run& r : runs[name]) {
            if (std::optional<double> x = figure(r)) v.push_back(*x);
        }
        return v.empty() ? std::nullopt : std::optional<double>(median(v));
    };
    struct Medians {
        std::optional<double> first, gateway, drawn, pss, priv, cpu_first, cpu;
    };
    auto medians = [&](const std::string& name) {
        auto whole = [](double Run::*field) {
            return [field](const Run& r) { return r.problem.empty() ? std::optional<double>(r.*field) : std::nullopt; };
        };
        return Medians{med(name, [](const Run& r) { return r.first_s; }),
                       med(name, [](const Run& r) { return r.gateway_s; }),
                       med(name, [](const Run& r) { return r.drawn_s; }),
                       med(name, whole(&Run::pss_mib)),
                       med(name, whole(&Run::private_mib)),
                       med(name, [](const Run& r) { return r.cpu_first_s; }),
                       med(name, whole(&Run::cpu_s))};
    };
    auto ratio = [](const std::optional<double>& a, const std::optional<double>& b) {
        if (!a || !b || *b <= 0) return std::string("n/a");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", *a / *b);
        return std::string(buf);
    };
    auto mib = [](const std::optional<double>& v) {
        if (!v) return std::string("   n/a");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%6.1f", *v);
        return std::string(buf);
    };
    const Medians bare = medians(programs[0].name);
    std::printf("medians:\n");
    bool complete = bare.first.has_value();
    for (std::size_t i = 0; i < n; ++i) {
        const Program& p = programs[i];
        const Medians m = i == 0 ? bare : medians(p.name);
        complete = complete && m.first;
        const std::string gateway = p.gateway ? ", first gateway request " + secs(m.gateway) + " s" : "";
        std::printf("  %-14s %s %s s%s, %s %s s, PSS %s MiB, private %s MiB, CPU %s s to the first, %s s in all\n",
                    (p.name + ":").c_str(), p.first_label.c_str(), secs(m.first).c_str(), gateway.c_str(),
                    p.drawn_label.c_str(), secs(m.drawn).c_str(), mib(m.pss).c_str(), mib(m.priv).c_str(),
                    secs(m.cpu_first).c_str(), secs(m.cpu).c_str());
    }
    for (std::size_t i = 1; i < n; ++i) {
        const Medians app = medians(programs[i].name);
        std::printf("ratios of the %s to the bare window:\n", programs[i].name.c_str());
        std::printf("  first command / first message:      %s (goal <= 1.10)\n", ratio(app.first, bare.first).c_str());
        std::printf("  first gateway request / first message: %s (goal <= 1.10)\n",
                    ratio(app.gateway, bare.first).c_str());
        std::printf("  sign-in gate drawn / first message: %s (goal <= 1.20)\n", ratio(app.drawn, bare.first).c_str());
        std::printf("  sign-in gate drawn / page drawn:    %s\n", ratio(app.drawn, bare.drawn).c_str());
        std::printf("  PSS / PSS:                          %s (goal <= 1.00)\n", ratio(app.pss, bare.pss).c_str());
        std::printf("  private / private:                  %s\n", ratio(app.priv, bare.priv).c_str());
        std::printf("  CPU to the first / CPU to the first: %s\n", ratio(app.cpu_first, bare.cpu_first).c_str());
    }
    std::printf("load at the end: %s\n", load_text().c_str());
    return complete ? 0 : 1;
}

// A display number that no X server uses: no lock file and no abstract socket of that number.
bool display_taken(int n) {
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) return true;
    std::ifstream f("/proc/net/unix");
    const std::string want = "@/tmp/.X11-unix/X" + std::to_string(n);
    std::string line;
    while (std::getline(f, line)) {
        if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0) {
            return true;
        }
    }
    return false;
}

// Starts Xvfb on a free display; its pid, or -1.
pid_t start_xvfb(const fs::path& xvfb, const fs::path& root, std::string& display) {
    std::mt19937 rng(static_cast<unsigned>(now_ns()));
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int n = 400 + static_cast<int>(rng() % 500);
        if (display_taken(n)) continue;
        const pid_t pid = bench::start_xvfb(xvfb,
                                            {":" + std::to_string(n), "-screen", "0",
                                             std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"},
                                            root, display, stop_tree);
        if (pid > 0) return pid;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);
    if (argc == 4 && std::string(argv[1]) == "--inside") return inside(argv[2], argv[3]);

    const auto xvfb = on_path("Xvfb");
    const auto session = on_path("dbus-run-session");
    if (!xvfb || !session) {
        std::fprintf(stderr, "window benchmark: %s missing (packages xvfb and dbus); nothing was run\n",
                     !xvfb && !session ? "Xvfb and dbus-run-session are"
                     : !xvfb           ? "Xvfb is"
                                       : "dbus-run-session is");
        return kRefused;
    }
    std::vector<fs::path> programs = {QV_BENCH_BARE_WINDOW, testing_support::launcher_path()};
    const std::vector<fs::path> others = other_builds();
    programs.insert(programs.end(), others.begin(), others.end());
    for (const fs::path& exe : programs) {
        if (::access(exe.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "window benchmark: %s is not built; nothing was run\n", exe.c_str());
            return kRefused;
        }
    }

    testing_support::TempDir tmp;
    const fs::path& root = tmp.path();
    for (const char* d : {"home", "tmp", "bus"}) fs::create_directories(root / d);
    std::string display;
    const pid_t x = start_xvfb(*xvfb, root, display);
    if (x < 0) {
        std::fprintf(stderr, "window benchmark: Xvfb did not start:\n%s\n",
                     testing_support::read_file(root / "xvfb.log").c_str());
        return 1;
    }
    testing_support::write_session_bus_config(root / "bus.conf", root / "bus");

    const std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
        "HOME=" + (root / "home").string(),
        "TMPDIR=" + (root / "tmp").string(),
        "DISPLAY=" + display,
        "QV_BENCH_ROUNDS=" + std::to_string(bench::env_size("QV_BENCH_ROUNDS", 5)),
        "QV_BENCH_SETTLE_MS=" + std::to_string(bench::env_size("QV_BENCH_SETTLE_MS", 6000))};
    std::vector<std::string> inner_env = env;
    std::string list;
    for (const fs::path& o : others) list += (list.empty() ? "" : ":") + o.string();
    if (!list.empty()) inner_env.push_back("QV_BENCH_EARLIER=" + list);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path log = root / "inside.log";
    const pid_t inner = spawn({session->string(), "--config-file=" + (root / "bus.conf").string(), "--", self.string(),
                               "--inside", root.string(), display},
                              inner_env, log);
    int status = 1;
    if (inner > 0) {
        // Its report goes to a file in the temporary folder; shown as it grows.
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
            if (g_stop) {
                ::kill(inner, SIGTERM);
                (void)wait_for(inner, 20s);
                break;
            }
        }
    }
    stop_tree(x);
    return status;
}
