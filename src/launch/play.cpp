// The play command: one blocking job from the configuration files to the end of the game session.
#include "launch/play.hpp"

#include "game_config/config_files.hpp"
#include "game_config/hook_files.hpp"
#include "game_config/textures.hpp"
#include "install/local_state.hpp"
#include "launch/client_config.hpp"
#include "util/fs.hpp"
#include "util/game_dirs.hpp"
#include "util/json.hpp"
#include "util/tmp_file.hpp"

namespace launch {

// Runs a launch from start to finish on the calling thread. play takes the in-flight flag, checks
// the values, writes the configuration and hook files, asks the gateway for the close delay,
// spawns the runner and then follows the session through the ports. The order matters: the files
// must be in place before the runner starts, and the auth-fail marker is looked at only after the
// session has ended. The launcher window comes back whether the start failed or the game ran.
// play_cmd merely fills in PlayArgs and hands over the system ports.
void to_json(util::OJson& j, const PlayOut& r) {
    j = util::OJson::object();
    j["authfail"] = r.authfail;
    j["waited"] = r.waited;
}

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string without(std::string text, const std::string& secret) {
    // An empty string is found at every position, so without this return the loop below would
    // insert replacements without end.
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[ticket]");
    }
    return text;
}

}  // namespace

std::int64_t close_delay_from(const util::Json& reply) {
    if (!reply.is_object()) return kDefaultCloseDelay;
    auto it = reply.find("close_delay_s");
    if (it == reply.end()) return kDefaultCloseDelay;
    // Unsigned numbers are tested first because they also count as integers. One above INT64_MAX,
    // such as 9223372036854775808, would change its value in the cast and so gives the default; a
    // fraction such as 6.5 matches neither test and gives it too.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return kDefaultCloseDelay;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return kDefaultCloseDelay;
}

// Case and outer blanks don't matter: " FIRE " gives "Fire". An unknown or empty element gives an
// empty string, not an error.
std::string nation_of(std::string_view element) {
    std::string e = util::ascii_lower(util::trim(element));
    if (e == "fire") return "Fire";
    if (e == "water") return "Water";
    if (e == "earth") return "Earth";
    if (e == "air") return "Air";
    return "";
}

std::string could_not_start(const std::optional<std::string>& last_line) {
    if (!last_line) return std::string(kCouldNotStart) + ".";
    return std::string(kCouldNotStart) + ": " + *last_line;
}

PlayPorts system_play_ports() {
    PlayPorts p;
    p.session = system_session_ports();
    p.spawn = [](const SpawnRequest& r) { return spawn_game(r); };
    p.client_config = [](const std::string& host) { return fetch_client_config(host); };
    return p;
}

util::Result<PlayOut> play(util::AppHandle& handle, const PlayArgs& args, const PlayPorts& ports) {
    // The exchange sets the flag and reads its old value in one step, so two calls at the same
    // moment can't both go on.
    if (PLAY_IN_FLIGHT.exchange(true)) {
        util::log_line("play: refused \u2014 a launch is already in flight (debounce)");
        return util::fail(kAlreadyRunning);
    }
    // Created after the refusal above, so a refused call never holds a guard, and kept until
    // whichever return ends this job.
    InFlight guard;
    const game_config::Settings& s = args.settings;
    const std::string name(util::trim(args.username));
    // The windowed argument overrules the saved full-screen setting for this launch only; the
    // settings themselves stay as they are.
    const bool full = s.fullscreen && !args.windowed;
    const bool quick = s.skip_menu || s.instant_queue;
    // Needs a quick start as well as both a name and a ticket. With skip_menu on but no ticket
    // this is false, and the game starts without credentials.
    const bool handed_over = quick && !name.empty() && !args.ticket.empty();

    auto game = install::resolve_game_dir();
    if (!game) return util::fail(std::string(util::kGameFolderNotFound));
    const fs::path& g = *game;

    // A value that would forge a line in a hook file is refused before anything is written.
    if (auto st = game_config::check_play_values(s, name, args.ticket, args.element, args.party); !st) {
        return util::fail(st.error());
    }
    (void)game_config::write_prefs(s);
    // A copy, so the preferences and the later steps still see the player's own full-screen
    // choice.
    game_config::Settings for_config = s;
    for_config.fullscreen = false;  // full screen reaches the game through the runner, never Config.ini
    if (auto st = game_config::write_config(g, for_config); !st) return util::fail(st.error());
    if (auto st = game_config::write_arena(g, s, args.ticket); !st) return util::fail(st.error());

    if (auto home = util::app_home()) {
        fs::path account = *home / util::kAccountStateName;
        // Compared before the name is written below; the other way round the file would already
        // hold the new name and no change would be noticed.
        if (install::account_changed(account, name)) {
            auto removed = install::reset_game_local_state(g);
            util::log_line("play: account changed \u2192 reset local state (" + std::to_string(removed.size()) +
                           " file(s))");
        }
        // A launch without a name leaves the recorded account alone, so the next named launch is
        // still compared with the last known one.
        if (!name.empty()) (void)util::atomic_write(account, name);
    }

    game_config::write_gamepad_ini(g, s.gamepad);
    game_config::write_quickmatch(g, quick, handed_over, s.instant_queue);
    if (handed_over) {
        (void)game_config::write_game_creds(g, name, args.ticket);
        std::string element = util::ascii_lower(util::trim(args.element));
        (void)game_config::write_loading(g, element, name, nation_of(args.element), util::trim(args.party),
                                         util::trim(s.room));
    } else {
        // Clears what an earlier launch with credentials may have left, so that this one doesn't
        // pick up its name or ticket.
        game_config::clear_game_creds(g);
        game_config::clear_loading(g);
    }
    if (auto st = game_config::apply_textures(g, s.hd_textures); !st) return util::fail(st.error());

    const fs::path windowed_exe = g / util::kExeWindowed;
    const bool windowed_present = is_file(windowed_exe);
    // The windowed executable is preferred whenever it exists, even for a full-screen launch,
    // since full screen is asked of the runner through req.fullscreen.
    const fs::path target = windowed_present ? windowed_exe : g / util::kExe;
    util::log_line("play: dir=" + util::debug_path(g) + " target=" + util::debug_path(target) +
                   " target_exists=" + bool_text(is_file(target)) + " windowed_present=" + bool_text(windowed_present) +
                   " arena_link=" + bool_text(is_file(g / "BuildingBlocks/arena_link.dll")) +
                   " quickmatch=" + bool_text(is_file(g / "BuildingBlocks/zz_quickmatch.dll")) +
                   " proton=" + bool_text(s.proton) + " gamescope=" + bool_text(s.gamescope));

    SpawnRequest req;
    req.game_dir = g;
    req.exe = target;
    req.auto_login = handed_over;
    req.skip_menus = handed_over && s.instant_queue;
    req.gamescope = s.gamescope;
    req.gamescope_args = s.gamescope_args;
    req.width = s.width;
    req.height = s.height;
    req.fullscreen = full;
    req.proton = s.proton;
    // Fetched before the spawn because spawn_game puts the delay into the environment.
    req.close_delay = close_delay_from(ports.client_config(s.host));

    auto started = ports.spawn(req);
    if (!started) {
        util::log_line("play: spawn_game FAILED: " + started.error());
        return util::fail(started.error());
    }
    util::log_line("play: spawn_game ok");

    // The pause before minimising watches the runner, so one that fails at once is told at once.
    const auto t0 = ports.session.now();
    std::optional<RunnerExit> exit = ports.session.await(started->runner, kMinimiseDelay);
    SessionEnd end;
    if (exit && start_failed(ports.session, *exit, t0)) {
        end.failed_start = exit;
    } else {
        // Fills up the pause when the runner ended early without a failed start: an exit after 400
        // ms leaves 1100 ms to sleep, so the window is still minimised at 1500 ms. When the await
        // used up its time, nothing is left to sleep.
        auto rest = kMinimiseDelay - std::chrono::duration_cast<std::chrono::milliseconds>(ports.session.now() - t0);
        if (rest > std::chrono::milliseconds::zero()) ports.session.sleep(rest);
        handle.window_minimize();
        // An exit already seen is passed on, because a reaped process can't be waited for a second
        // time.
        end = follow_session(ports.session, *started, t0, exit);
    }
    handle.window_unminimize();
    handle.window_show();
    handle.window_focus();

    if (end.failed_start) {
        std::optional<std::string> line;
        // There is no tail when the pipe or its reader could not be set up; the message then ends
        // after "could not start" with no detail.
        if (started->runner.errors) {
            // A runner that echoes what the hook files hold must not carry the ticket to the page or the log.
            line = last_error_line(without(started->runner.errors->settle(kErrorSettle), args.ticket));
        }
        util::log_line("play: the runner ended before the game appeared " + end.failed_start->text() +
                       " stderr=" + (line ? "Some(" + util::debug_str(*line) + ")" : std::string("None")));
        return util::fail(could_not_start(line));
    }
    PlayOut out;
    out.waited = end.waited;
    // The marker counts only for a session that was followed to its end. It is removed so that the
    // next session doesn't report this rejection again, and a failed removal doesn't change the
    // answer.
    if (out.waited) {
        fs::path marker = g / util::kHookDir / util::kAuthFailMarker;
        if (is_file(marker)) {
            std::error_code ec;
            fs::remove(marker, ec);
            util::log_line("play: auth-fail marker \u2014 the game session's ticket was rejected");
            out.authfail = true;
        }
    }
    return out;
}

util::Result<PlayOut> play_cmd(util::AppHandle& handle, game_config::Settings settings, bool windowed,
                               std::optional<std::string> username, std::optional<std::string> ticket,
                               std::optional<std::string> element, std::optional<std::string> party) {
    // An absent optional becomes an empty string, which play treats as not given.
    PlayArgs a;
    a.settings = std::move(settings);
    a.windowed = windowed;
    a.username = std::move(username).value_or("");
    a.ticket = std::move(ticket).value_or("");
    a.element = std::move(element).value_or("");
    a.party = std::move(party).value_or("");
    return play(handle, a, system_play_ports());
}

}  // namespace launch
