// A manifest of many small files through the sync: the peak memory of the sync that downloads them all and of
// an unchanged re-sync, each the real command in a process of its own (qv-invoke), and the re-sync's time
// against `openssl dgst -sha256` of the same files run on every core at once.
//
// The clone is written here first, for the re-syncs; the sync that downloads every file comes last, since the
// loopback server takes minutes over 100 000 requests.
//
// The peak is the one GNU time reports for the command it started: the kernel's figure for a program started
// straight from this process would include this process's own resident set (its loopback server holds every
// file), since a child's peak counts the memory it had before its exec.
//
// Environment: QV_BENCH_FILES (file count, default 100000), QV_BENCH_RUNS (re-syncs and digests, the best is
// kept, default 3), QV_BENCH_DOWNLOAD (0: no sync that downloads them all), QV_BENCH_INVOKE (another build's
// command driver, to compare), QV_BENCH_DIR (where the home is made, default the temporary folder).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "support/content_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Timed {
    double seconds = 1e300;
    long peak_rss_kib = 0;
};

Timed run_once(const std::vector<std::string>& command, const fs::path& peak_file) {
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    Timed t;
    testing_support::RunResult r;
    t.seconds = bench::seconds([&] { r = testing_support::run_program(argv, {}, 3600); });
    t.peak_rss_kib = std::strtol(testing_support::read_file(peak_file).c_str(), nullptr, 10);
    if (r.status != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), r.status, r.err.substr(0, 2000).c_str());
        std::exit(1);  // NOLINT(concurrency-mt-unsafe): no other thread writes the figures
    }
    return t;
}

void keep_best(Timed& best, const Timed& t) {
    best.seconds = std::min(best.seconds, t.seconds);
    best.peak_rss_kib = std::max(best.peak_rss_kib, t.peak_rss_kib);
}

constexpr std::array<const char*, 4> kTops = {"Data", "Sounds", "Textures", "BuildingBlocks"};

// Paths as deep and as long as a real game's, spread over folders of a few hundred files.
std::string path_of(std::size_t i) {
    return std::string(kTops.at(i % kTops.size())) + "/pack" + std::to_string(i / 300) + "/asset_" + std::to_string(i) +
           ".pak";
}

}  // namespace

int main() {
    const std::size_t files = bench::env_size("QV_BENCH_FILES", 100000);
    const int runs = static_cast<int>(std::max<std::size_t>(1, bench::env_size("QV_BENCH_RUNS", 3)));
    bench::use_bench_dir();

    testing_support::TempDir tmp;
    testing_support::EnvGuard env;
    bench::new_home(env, tmp);
    const fs::path game = tmp / "data" / "QuellmoorVantor" / "game";
    fs::create_directories(game);
    testing_support::write_file(game / "OrvaneMP.exe", "MZ");

    testing_support::ContentServer srv;
    auto body_of = [](std::size_t i) { return "content of file " + std::to_string(i) + "\n"; };
    for (std::size_t i = 0; i < files; ++i) {
        srv.add_file(path_of(i), body_of(i));
        testing_support::write_file(game / path_of(i), body_of(i));
    }
    const char* other = std::getenv("QV_BENCH_INVOKE");  // NOLINT(concurrency-mt-unsafe): one thread
    const fs::path invoke = other != nullptr && *other != '\0' ? fs::path(other) : testing_support::qv_invoke_path();
    const fs::path peak_file = tmp / "peak.txt";
    const std::vector<std::string> sync = {invoke.string(), "sync", R"({"host":")" + srv.host() + R"("})"};
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    // The same files, in as many openssl processes at once as there are cores.
    const std::vector<std::string> dgst = {"sh", "-c",
                                           "cd '" + game.string() +
                                               "' && find . -name '*.pak' -type f -print0 | xargs -0 -P " +
                                               std::to_string(cores) + " -n 500 openssl dgst -sha256 > /dev/null"};

    std::printf("%zu files under %s; %u cores; %s\n", files, tmp.path().c_str(), cores, invoke.c_str());
    Timed t_dgst;
    Timed t_resync;
    for (int i = 0; i < runs; ++i) {
        keep_best(t_dgst, run_once(dgst, peak_file));
        const Timed t = run_once(sync, peak_file);
        std::printf("re-sync %d: %.3f s, %.1f MiB peak\n", i + 1, t.seconds,
                    static_cast<double>(t.peak_rss_kib) / 1024.0);
        keep_best(t_resync, t);
    }
    auto row = [&](const char* name, const Timed& t) {
        const double mib = static_cast<double>(t.peak_rss_kib) / 1024.0;
        std::printf("%-30s %8.3f s %9.1f MiB peak %7.2f KiB per file", name, t.seconds, mib,
                    static_cast<double>(t.peak_rss_kib) / static_cast<double>(files));
        std::printf("\n");
    };
    row("unchanged re-sync", t_resync);
    std::printf("%-30s %8.3f s\n", "openssl dgst -sha256, parallel", t_dgst.seconds);
    std::printf("unchanged re-sync / parallel openssl dgst: %.2fx\n", t_resync.seconds / t_dgst.seconds);
    if (bench::env_size("QV_BENCH_DOWNLOAD", 1) == 0) return 0;
    for (std::size_t i = 0; i < files; ++i) fs::remove(game / path_of(i));
    fs::remove(tmp / "data" / "QuellmoorVantor" / "served.files");
    const Timed first = run_once(sync, peak_file);
    if (!fs::exists(game / path_of(files - 1))) {
        std::fprintf(stderr, "the sync did not write the files\n");
        return 1;
    }
    row("sync downloading them all", first);
    return 0;
}
