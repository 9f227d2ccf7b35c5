// Sync and verification of a large unchanged clone against sha256sum over the same files, on one core and on
// all of them; then a sync that downloads many small files over one connection.
//
// Environment: QV_BENCH_MIB (clone size, default 1024), QV_BENCH_FILES (file count, default 300),
// QV_BENCH_DIR (where the clone is made, default the temporary folder).
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/content_commands.hpp"
#include "bench_common.hpp"
#include "content/sync.hpp"
#include "content/verify.hpp"
#include "support/content_server.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

using bench::env_size;
using bench::seconds;

// The best of `n` runs: the page cache is warm after the first, and the best run shows the code, not the noise.
double best_of(int n, const std::function<void()>& f) {
    double best = 1e300;
    for (int i = 0; i < n; ++i) best = std::min(best, seconds(f));
    return best;
}

void pin(const cpu_set_t& set) { ::sched_setaffinity(0, sizeof set, &set); }

struct Clone {
    fs::path game;
    std::vector<std::string> rels;
};

// Pseudo-random bytes (xorshift) so nothing compresses or deduplicates.
Clone make_clone(const fs::path& root, std::size_t mib, std::size_t files, testing_support::ContentServer& srv) {
    Clone c;
    c.game = root / "data" / "QuellmoorVantor" / "game";
    fs::create_directories(c.game / "sub");
    testing_support::write_file(c.game / "OrvaneMP.exe", "MZ");
    const std::size_t total = mib << 20;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::string buf;
    for (std::size_t i = 0; i < files; ++i) {
        // Sizes vary from half to one and a half of the mean, the last file takes the rest.
        std::size_t mean = total / files;
        std::size_t size = i + 1 == files ? total - (total / files) * (files - 1)
                                          : mean / 2 + static_cast<std::size_t>((state >> 11) % (mean + 1));
        if (i + 1 != files) size = std::min(size, total / files * 3 / 2);
        buf.resize(size);
        for (std::size_t k = 0; k + 8 <= size; k += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(&buf[k], &state, 8);
        }
        std::string rel = (i % 2 != 0 ? "sub/" : "") + std::string("file") + std::to_string(i) + ".pak";
        std::ofstream(c.game / rel, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
        srv.list_only(rel, util::sha256_hex(buf), buf.size());
        c.rels.push_back(rel);
    }
    return c;
}

void run_sha256sum(const Clone& c) {
    std::vector<std::string> argv = {"sha256sum"};
    for (const auto& r : c.rels) argv.push_back((c.game / r).string());
    auto res = testing_support::run_program(argv, {}, 3600);
    if (res.status != 0) std::fprintf(stderr, "sha256sum failed: %s\n", res.err.c_str());
}

}  // namespace

int main() {
    const std::size_t mib = env_size("QV_BENCH_MIB", 1024);
    const std::size_t files = env_size("QV_BENCH_FILES", 300);
    bench::use_bench_dir();

    testing_support::TempDir tmp;
    testing_support::EnvGuard env;
    bench::new_home(env, tmp);

    cpu_set_t all;
    ::sched_getaffinity(0, sizeof all, &all);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    }

    testing_support::ContentServer srv;
    std::printf("making a clone of %zu MiB in %zu files under %s ...\n", mib, files, tmp.path().c_str());
    Clone clone = make_clone(tmp.path(), mib, files, srv);
    std::printf("cores: %d\n", CPU_COUNT(&all));

    // Everything runs pinned to one core first, sha256sum included, then unpinned.
    pin(one);
    run_sha256sum(clone);  // warms the page cache
    double t_sum = best_of(3, [&] { run_sha256sum(clone); });
    content::SyncOut out;
    double t_sync1 = best_of(3, [&] { out = content::run_sync(srv.host(), {}); });
    if (!out.ok || !out.updated.empty() || !out.failed.empty()) std::fprintf(stderr, "unexpected sync result\n");
    double t_verify1 = best_of(3, [&] { (void)app::verify_install_cmd(srv.host(), true); });
    pin(all);
    double t_sync_n = best_of(3, [&] { out = content::run_sync(srv.host(), {}); });
    double t_verify_n = best_of(3, [&] { (void)app::verify_install_cmd(srv.host(), true); });
    double t_verify_cached = best_of(3, [&] { (void)app::verify_install_cmd(srv.host(), false); });

    double gib = static_cast<double>(mib) / 1024.0;
    std::printf("\n%-40s %8s %9s %14s\n", "unchanged clone", "seconds", "GiB/s", "vs sha256sum");
    auto row = [&](const char* name, double t) {
        std::printf("%-40s %8.3f %9.2f %13.2fx\n", name, t, gib / t, t / t_sum);
    };
    row("sha256sum, one core", t_sum);
    row("sync, one core", t_sync1);
    row("sync, all cores", t_sync_n);
    row("verify full, one core", t_verify1);
    row("verify full, all cores", t_verify_n);
    row("verify with the hash cache, all cores", t_verify_cached);

    // Many small downloads: one connection for the manifest and every file.
    testing_support::ContentServer small;
    constexpr int kSmall = 2000;
    for (int i = 0; i < kSmall; ++i) {
        small.add_file("s/" + std::to_string(i) + ".txt", std::string(512, static_cast<char>('a' + i % 26)));
    }
    fs::remove_all(clone.game);
    fs::create_directories(clone.game);
    testing_support::write_file(clone.game / "OrvaneMP.exe", "MZ");
    double t_small = seconds([&] { out = content::run_sync(small.host(), {}); });
    auto reqs = small.http().requests();
    std::set<std::size_t> used;
    for (const auto& r : reqs) used.insert(r.connection);
    std::size_t conns = used.size();
    std::printf("\nsync downloading %d files of 512 bytes: %.3f s (%.0f files/s), %zu written, %zu connection(s)\n",
                kSmall, t_small, kSmall / t_small, out.updated.size(), conns);
    return 0;
}
