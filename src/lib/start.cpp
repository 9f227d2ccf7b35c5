// Start-up and the headless sync mode.
#include "lib/start.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "build_config.hpp"
#include "content/content.hpp"
#include "game_config/settings.hpp"
#include "install/windowed.hpp"
#include "lib/registry.hpp"
#include "lib/runtime.hpp"
#include "util/fs.hpp"
#include "util/game_dirs.hpp"
#include "util/json.hpp"

namespace lib {

std::optional<std::size_t> find_sync_flag(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == kSyncFlag) return i;
    }
    return std::nullopt;
}

std::optional<std::string> sync_host_arg(const std::vector<std::string>& args, std::size_t flag_index) {
    if (flag_index + 1 >= args.size()) return std::nullopt;
    const std::string& next = args[flag_index + 1];
    if (next.empty() || next.front() == '-') return std::nullopt;
    return next;
}

std::string start_log_text() { return std::string("==== launcher start v") + util::kVersion + " os=linux ===="; }

std::optional<std::string> dmabuf_override(const std::optional<std::string>& current) {
    if (current) return std::nullopt;
    return std::string("1");
}

std::string choose_sync_host(const std::vector<std::string>& args, std::size_t flag_index,
                             const std::optional<std::string>& saved_host) {
    if (auto h = sync_host_arg(args, flag_index)) return *h;
    if (saved_host && !saved_host->empty()) return *saved_host;
    return util::kDefaultHost;
}

int sync_exit_status(const content::SyncOut& out) {
    if (!out.ok || out.error) return 1;
    return out.failed.empty() ? 0 : 2;
}

int run_headless_sync(const std::vector<std::string>& args, std::size_t flag_index) {
    std::optional<std::string> saved;
    if (!sync_host_arg(args, flag_index)) {
        if (auto g = install::resolve_game_dir()) saved = game_config::read_settings(*g).host;
    }
    std::string host = choose_sync_host(args, flag_index, saved);
    std::cerr << "syncing against " << host << " \u2026\n" << std::flush;
    // The clone's windowed executable follows the synced files; its result is only logged.
    content::SyncOut out;
    try {
        out = content::run_sync_console(
            host, [](const std::filesystem::path& game_dir) { (void)install::rebuild_windowed_exe(game_dir); });
    } catch (const std::exception& e) {
        // Out of memory, say: the record still tells what happened, as the page's `sync` would, and the exit
        // status is a failure.
        out = content::SyncOut{};
        out.error = failure::job_failed_text(e.what());
    }
    util::OJson j = out;
    std::cout << util::dump_pretty(j) << '\n' << std::flush;
    return sync_exit_status(out);
}

int run(int argc, char** argv, const WindowMain& window_main) {
    util::log_line(start_log_text());
    // Still one thread here, so setenv cannot race a reader.
    const char* current = std::getenv(kDmabufVar);  // NOLINT(concurrency-mt-unsafe)
    if (auto v = dmabuf_override(current != nullptr ? std::optional<std::string>(current) : std::nullopt)) {
        ::setenv(kDmabufVar, v->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    }
    std::vector<std::string> args(argv, argv + argc);
    if (auto flag = find_sync_flag(args)) return run_headless_sync(args, *flag);
    if (!window_main) {
        std::fprintf(stderr, "running the application failed: this build has no window\n");
        return 101;
    }
    // The process ends with the window, the jobs it started still running or not.
    end_process(window_main(args));
}

}  // namespace lib
