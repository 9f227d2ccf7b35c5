// Start-up and the headless sync mode.
#include "lib/start.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "build_config.hpp"
#include "content/content.hpp"
#include "game_config/settings.hpp"
#include "install/folders.hpp"
#include "util/fs.hpp"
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

int run_headless_sync(const std::vector<std::string>& args, std::size_t flag_index) {
    std::string host;
    if (auto h = sync_host_arg(args, flag_index)) {
        host = *h;
    } else if (auto g = install::resolve_game_dir(); g && !game_config::read_settings(*g).host.empty()) {
        host = game_config::read_settings(*g).host;
    } else {
        host = util::kDefaultHost;
    }
    std::cerr << "syncing against " << host << " \u2026\n" << std::flush;
    content::SyncOut out = content::run_sync_console(host);
    util::OJson j = out;
    std::cout << util::dump_pretty(j) << '\n' << std::flush;
    return out.ok ? 0 : 1;
}

int run(int argc, char** argv, const WindowMain& window_main) {
    util::log_line(std::string("==== launcher start v") + util::kVersion + " os=linux ====");
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr) {  // NOLINT(concurrency-mt-unsafe): one thread yet
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);         // NOLINT(concurrency-mt-unsafe)
    }
    std::vector<std::string> args(argv, argv + argc);
    if (auto flag = find_sync_flag(args)) return run_headless_sync(args, *flag);
    if (!window_main) {
        std::fprintf(stderr, "running the application failed: this build has no window\n");
        return 101;
    }
    return window_main(args);
}

}  // namespace lib
