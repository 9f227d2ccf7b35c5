// The launch decision and the start of the game's runner, without a shell.
#include "launch/spawn.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <thread>

#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/read_bounded.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"

namespace launch {
namespace {

// Turns a SpawnRequest into a running process in two steps. plan_launch picks Wine, Proton or a
// gamescope variant and builds the argument list and extra environment, asking about the machine
// only through a Probe; spawn_game then starts that plan with posix_spawnp in the game folder and
// ties standard error to a tail reader. The Started it returns holds the process id, which must be
// reaped through wait_child, await_child or release_child. last_error_line later turns the
// captured output into one readable line for the player.
constexpr const char* kUmuMissing = "Proton is enabled but umu-run isn't installed (install umu-launcher).";
constexpr const char* kGamescopeMissing = "Gamescope is enabled but isn't installed (not on PATH).";
constexpr const char* kGameId = "umu-orvane";
constexpr const char* kLastPlayFile = "launcher_last_play.env";

// Runs of blanks never give empty words, but quotes have no meaning here: an option value with a
// space in it is split in two.
std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < s.size()) {
        while (i < s.size() && ws(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !ws(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

bool blank(std::string_view s) { return util::trim(s).empty(); }

// Unicode-only variables: a value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_unicode(const Probe& probe, const std::string& name) {
    auto v = probe.env(name);
    // The conversion changes only text that isn't valid UTF-8, so a difference shows a bad value.
    if (v && util::lossy_utf8(*v) != *v) return std::nullopt;
    return v;
}

std::string failure_for(Variant v, const std::string& exe, const std::string& err) {
    switch (v) {
        case Variant::Wine:
            return "launch via wine (" + exe + "): " + err + " \u2014 is wine installed?";
        case Variant::GamescopeWine:
            return "launch via gamescope: " + err;
        case Variant::Proton:
            return "launch via Proton/umu-run (" + exe + "): " + err;
        case Variant::GamescopeProton:
            return "launch via gamescope+Proton: " + err;
    }
    return err;
}

// One line of runner output made readable: CSI and other escape sequences, control characters and DEL dropped
// (a tab becomes a blank), then bytes that are not UTF-8 replaced.
std::string readable(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c == 0x1B) {
            // A CSI sequence runs from ESC [ to a final byte between 0x40 and 0x7E. For ESC
            // [31mError the inner loop passes 3 and 1 and stops on m, which the outer ++i then
            // steps over, so the output goes on with E. Other escapes lose just the one byte after
            // ESC.
            if (i + 1 < line.size() && line[i + 1] == '[') {
                i += 2;
                while (i < line.size() &&
                       (static_cast<unsigned char>(line[i]) < 0x40 || static_cast<unsigned char>(line[i]) > 0x7E)) {
                    ++i;
                }
            } else {
                ++i;
            }
            continue;
        }
        if (c == '\t') {
            out.push_back(' ');
        } else if (c >= 0x20 && c != 0x7F) {
            // Bytes from 0x80 up are kept here because they may belong to a UTF-8 character; the
            // conversion at the end deals with broken ones.
            out.push_back(static_cast<char>(c));
        }
    }
    return util::lossy_utf8(out);
}

// Whether a cleaned line says anything: a letter or a digit, or any character beyond ASCII but the replacement.
bool has_words(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        util::Utf8Char u = util::utf8_at(line, i);
        // A length of zero would not move i forward, so the scan stops here instead of looping
        // forever.
        if (u.len == 0) return false;
        if (u.code < 0x80 ? std::isalnum(static_cast<unsigned char>(u.code)) != 0 : u.code != 0xFFFD) return true;
        i += u.len;
    }
    return false;
}

// The limit counts bytes, not characters. The cut moves back over UTF-8 continuation bytes so no
// character is split, and blanks before the ellipsis are dropped.
std::string cut_line(std::string line) {
    if (line.size() <= kErrorLineMax) return line;
    std::size_t end = kErrorLineMax - 3;  // room for the ellipsis
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line.resize(end);
    return std::string(util::trim_space(line)) + "\u2026";
}

}  // namespace

std::string skip_menus_value(bool skip_menus) { return skip_menus ? "1" : "0"; }
// The two variables are never both "1": with both flags set, ORVANE_SKIP_MENUS is "1" and
// ORVANE_AUTO_LOGIN is "0".
std::string auto_login_value(bool auto_login, bool skip_menus) { return auto_login && !skip_menus ? "1" : "0"; }

// The auto_login line records the flag as requested, while the ORVANE lines record what is derived
// from it, so auto_login=1 can stand beside ORVANE_AUTO_LOGIN=0 when menus are skipped.
std::string last_play_env_text(const SpawnRequest& req) {
    return "exe=" + util::path_text(req.exe) + "\nauto_login=" + (req.auto_login ? "1" : "0") +
           "\nORVANE_SKIP_MENUS=" + skip_menus_value(req.skip_menus) +
           "\nORVANE_AUTO_LOGIN=" + auto_login_value(req.auto_login, req.skip_menus) + "\n";
}

// Proton is decided first and returns on its own, so the gamescope setting and its environment
// overrides matter only for Wine. Nothing is started here; the one lasting effect is the Proton
// prefix folder, made through the probe.
util::Result<LaunchPlan> plan_launch(const SpawnRequest& req, const Probe& probe) {
    const std::string exe = util::path_text(req.exe);
    const std::string skip = skip_menus_value(req.skip_menus);
    const std::string autol = auto_login_value(req.auto_login, req.skip_menus);
    // Raises small or unset sizes to a floor: 320 by 200 becomes 640 by 480. Sizes written in
    // custom gamescope options don't pass through here.
    const std::uint32_t w = req.width < 640 ? 640 : req.width;
    const std::uint32_t h = req.height < 480 ? 480 : req.height;

    // A prefix derived from the game folder wins over the recorded one. Both serve the Wine
    // variants; Proton uses its own folder under HOME.
    std::optional<fs::path> prefix = wine_prefix_of(req.game_dir);
    if (!prefix && probe.recorded_prefix) prefix = probe.recorded_prefix();
    const std::optional<std::string> vk_icd = env_unicode(probe, "ORVANE_VK_ICD");

    LaunchPlan plan;
    if (req.proton) {
        if (!probe.on_path("umu-run")) return util::fail(kUmuMissing);
        const std::optional<std::string> home = probe.env("HOME");  // set whatever its value
        std::optional<fs::path> pfx;
        std::optional<fs::path> proton_path;
        if (home) {
            pfx = fs::path(*home) / ".local/share/quellmoor-vantor/proton-pfx";
            if (probe.make_dir) probe.make_dir(*pfx);
            if (probe.proton_path) proton_path = probe.proton_path(fs::path(*home));
        }
        // Full screen alone brings in gamescope here. If it isn't installed the launch falls back
        // to plain Proton, where the Wine path would return an error.
        if (req.fullscreen && probe.on_path("gamescope")) {
            plan.variant = Variant::GamescopeProton;
            // Tells the session follower to watch this runner while it polls the process table,
            // instead of first waiting for it to exit.
            plan.direct = false;
            // setsid puts gamescope in a session of its own, apart from the launcher's terminal
            // and process group.
            plan.argv = {"setsid", "gamescope"};
            if (probe.env("WAYLAND_DISPLAY")) {
                plan.argv.insert(plan.argv.end(), {"--backend", "wayland"});
            }
            // What follows "--" is the command gamescope runs. Passing the variables through env
            // sets them for umu-run and the game but not for gamescope itself, which is why
            // plan.env stays empty in this variant.
            plan.argv.insert(plan.argv.end(),
                             {"-w", std::to_string(w), "-h", std::to_string(h), "-S", "fit", "-f", "--", "env",
                              std::string("GAMEID=") + kGameId, "ORVANE_UNDER_GAMESCOPE=1", "ORVANE_SKIP_MENUS=" + skip,
                              "ORVANE_AUTO_LOGIN=" + autol});
            // These assignments must come before umu-run, because env takes the first word without
            // an equals sign as the program to run.
            if (pfx) plan.argv.push_back("WINEPREFIX=" + util::path_text(*pfx));
            if (proton_path) plan.argv.push_back("PROTONPATH=" + util::path_text(*proton_path));
            if (vk_icd) plan.argv.push_back("VK_ICD_FILENAMES=" + *vk_icd);
            plan.argv.insert(plan.argv.end(), {"umu-run", exe});
        } else {
            plan.variant = Variant::Proton;
            plan.argv = {"umu-run", exe};
            plan.env = {{"ORVANE_SKIP_MENUS", skip}, {"ORVANE_AUTO_LOGIN", autol}, {"GAMEID", kGameId}};
            if (pfx) plan.env.emplace_back("WINEPREFIX", util::path_text(*pfx));
            if (proton_path) plan.env.emplace_back("PROTONPATH", util::path_text(*proton_path));
            if (vk_icd) plan.env.emplace_back("VK_ICD_FILENAMES", *vk_icd);
        }
        return plan;
    }

    bool use_gamescope = req.gamescope;
    // The variable can switch gamescope on but not off: "0" or an unknown word leaves the player's
    // setting as it is. "auto" adds gamescope only when it is found, whereas "1" without it leads
    // to the error below.
    if (auto force = env_unicode(probe, "ORVANE_GAMESCOPE")) {
        std::string f = util::ascii_lower(*force);
        if (f == "1" || f == "on" || f == "yes" || f == "true") {
            use_gamescope = true;
        } else if (f == "auto") {
            use_gamescope = req.gamescope || probe.on_path("gamescope");
        }
    }
    if (use_gamescope) {
        if (!probe.on_path("gamescope")) return util::fail(kGamescopeMissing);
        std::string opts;
        // The first source that isn't blank wins whole: the player's options, then the
        // environment, then the default size. They are not merged, so custom options without -w
        // and -h lose the requested size.
        if (!blank(req.gamescope_args)) {
            opts = req.gamescope_args;
        } else if (auto env_args = env_unicode(probe, "ORVANE_GAMESCOPE_ARGS"); env_args && !blank(*env_args)) {
            opts = *env_args;
        } else {
            opts = "-w " + std::to_string(w) + " -h " + std::to_string(h) + " -S fit";
        }
        plan.variant = Variant::GamescopeWine;
        plan.direct = false;
        plan.argv = {"setsid", "gamescope"};
        for (auto& a : split_ws(opts)) plan.argv.push_back(std::move(a));
        // The full-screen or borderless flag is added after the options whatever they hold, and
        // must stay before "--" to reach gamescope and not wine.
        plan.argv.insert(plan.argv.end(), {req.fullscreen ? "-f" : "-b", "--", "wine", exe});
        plan.env = {{"ORVANE_SKIP_MENUS", skip}, {"ORVANE_AUTO_LOGIN", autol}};
        if (prefix) plan.env.emplace_back("WINEPREFIX", util::path_text(*prefix));
        if (vk_icd) plan.env.emplace_back("VK_ICD_FILENAMES", *vk_icd);
        return plan;
    }
    plan.variant = Variant::Wine;
    plan.argv = {"wine", exe};
    // ORVANE_FULLSCREEN is passed in this variant alone; the gamescope ones ask for full screen
    // with -f.
    plan.env = {
        {"ORVANE_SKIP_MENUS", skip}, {"ORVANE_AUTO_LOGIN", autol}, {"ORVANE_FULLSCREEN", req.fullscreen ? "1" : "0"}};
    if (prefix) plan.env.emplace_back("WINEPREFIX", util::path_text(*prefix));
    return plan;
}

Probe system_probe() {
    Probe p;
    p.on_path = [](const std::string& program) { return util::on_path(program); };
    p.env = [](const std::string& name) { return util::env_get(name); };
    p.recorded_prefix = []() -> std::optional<fs::path> {
        auto home = util::app_home();
        if (!home) return std::nullopt;
        auto text = util::read_bounded(*home, util::kWinePrefixName, util::kTextFileCap);
        // The read can fail, or succeed with no content to give; both mean that no prefix is
        // recorded.
        if (!text || !*text) return std::nullopt;
        std::string_view t = util::trim(**text);
        if (t.empty()) return std::nullopt;
        std::error_code ec;
        fs::path dir{std::string(t)};
        // A recorded folder that no longer exists is ignored, so the launch goes on without
        // WINEPREFIX.
        if (!fs::is_directory(dir, ec)) return std::nullopt;
        return dir;
    };
    p.proton_path = [](const fs::path& home) -> std::optional<fs::path> {
        // The folders are tried in this order, and the first GE-Proton entry that holds a regular
        // file named proton ends the search. Directory order decides between several in one
        // folder, not their version numbers.
        for (const char* sub : {".steam/root/compatibilitytools.d", ".local/share/Steam/compatibilitytools.d",
                                ".steam/steam/compatibilitytools.d"}) {
            std::error_code ec;
            fs::directory_iterator it(home / sub, ec);
            // A Steam folder that is missing or can't be read is passed over, and the next one is
            // tried.
            if (ec) continue;
            for (fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) break;
                std::string name = util::lossy_utf8(it->path().filename().native());
                if (name.rfind("GE-Proton", 0) != 0) continue;
                std::error_code fec;
                if (fs::is_regular_file(it->path() / "proton", fec)) return it->path();
            }
        }
        return std::nullopt;
    };
    p.make_dir = [](const fs::path& dir) {
        // A failure is dropped here, so the plan is still built when the folder can't be made.
        std::error_code ec;
        fs::create_directories(dir, ec);
    };
    return p;
}

// Anything but a normal exit with code 0 is a failure, death by a signal included.
bool RunnerExit::failed() const { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

// Decodes the raw wait status: 256 becomes "status=1", and a runner killed by signal 9 gives
// "signal=9".
std::string RunnerExit::text() const {
    if (WIFSIGNALED(status)) return "signal=" + std::to_string(WTERMSIG(status));
    return "status=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

// Walks from the last line to the first and returns the first one with words in it. For "err: no
// display" followed by two newlines, end goes from 17 to 16 to 15 over two empty lines, then the
// text is returned. A carriage return also ends a line, so a redrawn progress line is split into
// its separate states.
std::optional<std::string> last_error_line(std::string_view output) {
    std::size_t end = output.size();
    while (end > 0) {
        std::size_t start = output.find_last_of("\r\n", end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string line = readable(output.substr(start, end - start));
        std::string_view trimmed = util::trim_space(line);
        if (has_words(trimmed)) return cut_line(std::string(trimmed));
        // Steps over the line break itself. At the start of the text it must be 0, since start - 1
        // would wrap round to a huge value.
        end = start == 0 ? 0 : start - 1;
    }
    return std::nullopt;
}

util::Result<Started> spawn_game(const SpawnRequest& req) { return spawn_game(req, system_probe()); }

util::Result<Started> spawn_game(const SpawnRequest& req, const Probe& probe) {
    // The delay is not part of the plan, so it is set before the child environment is built below.
    // The last-play record is written before planning too, and so exists even when the plan is
    // refused.
    util::env_overlay_set("ORVANE_CLOSE_DELAY", std::to_string(req.close_delay));
    (void)util::atomic_write(req.game_dir / kLastPlayFile, last_play_env_text(req));

    auto plan = plan_launch(req, probe);
    if (!plan) return util::fail(plan.error());

    std::map<std::string, std::string> extra;
    for (auto& [k, v] : plan->env) extra[k] = v;
    // envp holds pointers into these strings, so the vector must stay alive and unchanged until
    // posix_spawnp returns. The same goes for args and argv.
    std::vector<std::string> env_strings = util::child_environment(extra);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = plan->argv;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The runner's standard error goes through a pipe whose tail tells why a start failed; without a pipe or its
    // reader it inherits the launcher's, as before.
    std::shared_ptr<util::OutputTail> errors;
    util::Fd write_end(-1);
    if (auto pipe = util::OutputTail::make_pipe()) {
        write_end = std::move(pipe->write_end);
        errors = util::OutputTail::start(std::move(pipe->read_end), kErrorTailBytes, STDERR_FILENO);
        // No one would read this pipe, so the runner must not get it; with -1 the dup2 below is
        // left out.
        if (!errors) write_end = util::Fd(-1);
    }

    // PATH of the child environment decides which runner starts, as a shell would.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The change of folder happens in the child alone; the launcher keeps its own working
    // directory.
    posix_spawn_file_actions_addchdir_np(&fa, req.game_dir.c_str());
    if (write_end.fd >= 0) posix_spawn_file_actions_adddup2(&fa, write_end.fd, STDERR_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // Closed here, so the pipe ends when the runner and everything it started have let go of it.
    write_end = util::Fd(-1);
    // posix_spawnp returns the error number directly instead of setting errno. For the gamescope
    // variants success means only that setsid started; a later failure shows in the runner's exit
    // status.
    if (rc != 0) return util::fail(failure_for(plan->variant, util::path_text(req.exe), util::sys_error(rc)));
    return Started{Child{pid, std::move(errors)}, plan->direct};
}

RunnerExit wait_child(const Child& child) {
    int st = 0;
    while (::waitpid(child.pid, &st, 0) < 0) {
        // A wait interrupted by a signal is repeated. Any other error, such as a child that has
        // already been reaped, gives a default RunnerExit, as in await_child.
        if (errno != EINTR) return RunnerExit{};
    }
    return RunnerExit{st};
}

std::optional<RunnerExit> await_child(const Child& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A process descriptor wakes the wait the moment the runner ends; without one, look every few milliseconds.
    util::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    for (;;) {
        int st = 0;
        // Looked at before the deadline, so even a limit of zero checks once, and an exit that
        // comes during the last wait is still reported.
        pid_t r = ::waitpid(child.pid, &st, WNOHANG);
        if (r == child.pid) return RunnerExit{st};
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return RunnerExit{};
        // The cast drops fractions: 12.7 ms left counts as 12, and poll is given 13 so that it
        // doesn't wake just short of the deadline. What poll returns isn't needed, since the next
        // round asks waitpid again.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
        if (pidfd.fd >= 0) {
            pollfd p{pidfd.fd, POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
}

void release_child(const Child& child) {
    // The thread takes a copy of the process id because it can outlive the Child it was given. It
    // waits so that the runner doesn't stay behind as a zombie while the launcher runs on.
    std::thread([pid = child.pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace launch
