// qv-demo-server: the stand-in game service of the demo run, on 127.0.0.1, until it is told to stop or the program
// that started it ends.
//
//   qv-demo-server --game-dir DIR [--port N] [--install DIR] [--match-delay-ms N]
//
// The stand-in game is named by its folder, not by its file: the launcher follows a game session by every process
// whose command line holds the game's name, and would take this one for a game that never ends.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "demo_service.hpp"
#include "util/fs.hpp"

namespace {

constexpr const char* kUsage =
    "usage: qv-demo-server --game-dir DIR [--port N] [--install DIR] [--match-delay-ms N]\n"
    "  DIR holds the stand-in game's executable; --install writes a player's install of it there\n";

int usage_error(const std::string& why) {
    std::fprintf(stderr, "qv-demo-server: %s\n%s", why.c_str(), kUsage);
    return 2;
}

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return static_cast<bool>(in) || in.eof();
}

bool to_number(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    out = std::stoul(text);
    return out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    demo::Options options;
    std::string game_dir;
    std::string install;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) return usage_error("missing value after " + std::string(a));
        const std::string v = argv[++i];
        unsigned long n = 0;
        if (a == "--game-dir") {
            game_dir = v;
        } else if (a == "--install") {
            install = v;
        } else if (a == "--port") {
            if (!to_number(v, 65535, n)) return usage_error("not a port: " + v);
            options.port = static_cast<std::uint16_t>(n);
        } else if (a == "--match-delay-ms") {
            if (!to_number(v, 600000, n)) return usage_error("not a delay: " + v);
            options.match_delay = std::chrono::milliseconds(n);
        } else {
            return usage_error("unknown option " + std::string(a));
        }
    }
    if (game_dir.empty()) return usage_error("--game-dir is required");
    const std::string game = (std::filesystem::path(game_dir) / util::kExe).string();
    if (!read_whole(game, options.game_exe) || options.game_exe.empty()) {
        std::fprintf(stderr, "qv-demo-server: cannot read the stand-in game %s\n", game.c_str());
        return 1;
    }

    // The service is a child of the demo run: it ends with it, however that ends. The signals are blocked before
    // the servers' threads start, so that only the wait below takes them.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 0;
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        demo::Service service(options);
        if (!install.empty()) service.make_own_install(install);
        std::printf("Demo game service on %s\n", service.host().c_str());
        std::printf("  user:      %s\n", demo::kAccount);
        std::printf("  password:  %s\n", service.password().c_str());
        if (!install.empty()) std::printf("  your own install of the game: %s\n", install.c_str());
        std::printf("ready\n");
        std::fflush(stdout);
        int got = 0;
        sigwait(&stop, &got);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv-demo-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
