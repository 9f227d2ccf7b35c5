// One big file through the sync, against plain tools on the same loopback server in the same run: the peak
// memory of the sync that downloads it, its time against curl fetching the same file, and the time of an
// unchanged re-sync against `openssl dgst -sha256` of the file. Each sync runs as the real command in a process
// of its own (qv-invoke), so its peak resident set is the kernel's figure for that process alone.
//
// Environment: QV_BENCH_BIG_MIB (file size, default 4096), QV_BENCH_RUNS (runs of each, the best is kept,
// default 3), QV_BENCH_DIR (where the home is made, default the temporary folder; needs room for the file twice).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "support/content_server.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;

struct Timed {
    double seconds = 1e300;
    long peak_rss_kib = 0;
    double cpu_seconds = 0;  // of the best run
};

// Runs the program; the run counts only when it ends with status 0.
Timed run_once(const std::vector<std::string>& argv) {
    Timed t;
    testing_support::RunResult r;
    t.seconds = bench::seconds([&] { r = testing_support::run_program(argv, {}, 3600); });
    t.peak_rss_kib = r.peak_rss_kib;
    t.cpu_seconds = r.cpu_seconds;
    if (r.status != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), r.status, r.err.c_str());
        std::exit(1);  // NOLINT(concurrency-mt-unsafe): no other thread writes the figures
    }
    return t;
}

void keep_best(Timed& best, const Timed& t) {
    if (t.seconds < best.seconds) {
        best.seconds = t.seconds;
        best.cpu_seconds = t.cpu_seconds;
    }
    best.peak_rss_kib = std::max(best.peak_rss_kib, t.peak_rss_kib);
}

std::string blank_sha256(std::uint64_t size) {
    util::Sha256 h;
    const std::string piece(std::size_t{1} << 20, ' ');
    for (std::uint64_t left = size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        h.update(std::string_view(piece).substr(0, n));
        left -= n;
    }
    return h.hex();
}

}  // namespace

int main() {
    const std::size_t mib = bench::env_size("QV_BENCH_BIG_MIB", 4096);
    const int runs = static_cast<int>(std::max<std::size_t>(1, bench::env_size("QV_BENCH_RUNS", 3)));
    bench::use_bench_dir();

    testing_support::TempDir tmp;
    testing_support::EnvGuard env;
    bench::new_home(env, tmp);
    const fs::path game = tmp / "data" / "QuellmoorVantor" / "game";
    fs::create_directories(game);
    testing_support::write_file(game / "OrvaneMP.exe", "MZ");

    // The body is the server's filler: streamed in pieces, so the server holds none of it either.
    const std::uint64_t size = std::uint64_t{mib} << 20;
    testing_support::ContentServer srv;
    srv.list_only("big.pak", blank_sha256(size), size);
    testing_support::FakeReply body = testing_support::FakeReply::text("", 200, "application/octet-stream");
    body.filler = size;
    srv.serve_instead("big.pak", body);

    const std::string url = srv.http().url("/launcher/files/big.pak");
    const fs::path curl_copy = tmp / "curl-copy.pak";
    const std::vector<std::string> curl_null = {"curl", "-sf", "-o", "/dev/null", url};
    const std::vector<std::string> curl_file = {"curl", "-sf", "-o", curl_copy.string(), url};
    const std::vector<std::string> sync = {testing_support::qv_invoke_path().string(), "sync",
                                           R"({"host":")" + srv.host() + R"("})"};
    const std::vector<std::string> dgst = {"openssl", "dgst", "-sha256", (game / "big.pak").string()};

    std::printf("one file of %zu MiB under %s, best of %d runs\n", mib, tmp.path().c_str(), runs);
    Timed t_null;
    Timed t_file;
    Timed t_sync;
    for (int i = 0; i < runs; ++i) {
        keep_best(t_null, run_once(curl_null));
        keep_best(t_file, run_once(curl_file));
        fs::remove(curl_copy);
        fs::remove(game / "big.pak");
        keep_best(t_sync, run_once(sync));
        if (fs::file_size(game / "big.pak") != size) {
            std::fprintf(stderr, "the sync did not write the file\n");
            return 1;
        }
    }
    Timed t_dgst;
    Timed t_resync;
    for (int i = 0; i < runs; ++i) {
        keep_best(t_dgst, run_once(dgst));
        keep_best(t_resync, run_once(sync));
    }

    const double gib = static_cast<double>(mib) / 1024.0;
    auto row = [&](const char* name, const Timed& t, const Timed* base) {
        std::printf("%-34s %8.3f s %7.2f GiB/s %7.3f s cpu %9.1f MiB peak", name, t.seconds, gib / t.seconds,
                    t.cpu_seconds, static_cast<double>(t.peak_rss_kib) / 1024.0);
        if (base != nullptr) std::printf("   %.2fx", t.seconds / base->seconds);
        std::printf("\n");
    };
    row("curl to /dev/null", t_null, nullptr);
    row("curl to a file", t_file, &t_null);
    row("sync downloading it (vs /dev/null)", t_sync, &t_null);
    std::printf("%-34s %.2fx\n", "sync downloading it (vs a file)", t_sync.seconds / t_file.seconds);
    row("openssl dgst -sha256", t_dgst, nullptr);
    row("unchanged re-sync", t_resync, &t_dgst);
    return 0;
}
