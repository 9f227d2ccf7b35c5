// The clone import of a large install against `cp -a` of the same tree: on every core this process may use with
// the default pool and with a pool of two workers, and with both pinned to two cores; the median of several runs
// of each, alternating which goes first.
//
// Environment: QV_BENCH_FILES (file count, default 2000), QV_BENCH_KIB (size of each file, default 256),
// QV_BENCH_RUNS (runs of each, default 5), QV_BENCH_POOLS (other pool sizes measured on all cores, separated by
// ':', default 2), QV_BENCH_DIR (where the temporary folder is made, default the
// system's temporary folder). Nothing is written outside that temporary folder, which is removed at the end.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "install/import.hpp"
#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using bench::env_size;
using bench::seconds;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Writes back what the last run left dirty, so neither run pays for the other's pages.
void settle(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

// Pseudo-random bytes (xorshift) so nothing compresses or deduplicates.
void make_tree(const fs::path& src, std::size_t files, std::size_t each) {
    content_testing::make_complete_install(src);
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    std::string buf(each, '\0');
    for (std::size_t i = 0; i < files; ++i) {
        for (std::size_t k = 0; k + 8 <= each; k += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(&buf[k], &state, 8);
        }
        fs::path p = src / (i % 3 != 0 ? "Data" : "Sounds") / ("pack" + std::to_string(i / 200)) /
                     ("blob" + std::to_string(i) + ".pak");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
}

struct Row {
    std::string what;
    double import_s;
    double cp_s;
};

}  // namespace

int main() {
    const std::size_t files = env_size("QV_BENCH_FILES", 2000);
    const std::size_t kib = env_size("QV_BENCH_KIB", 256);
    const int runs = static_cast<int>(std::max<std::size_t>(1, env_size("QV_BENCH_RUNS", 5)));
    bench::use_bench_dir();

    content_testing::CloneHome home(false);
    const fs::path src = home.root() / "install";
    make_tree(src, files, kib << 10);
    home.env.set("ORVANE_GAME_DIR", src.string());
    const std::uint32_t total = util::count_files(src);
    const fs::path cp_target = home.root() / "cp-copy";

    cpu_set_t all;
    CPU_ZERO(&all);
    ::sched_getaffinity(0, sizeof all, &all);
    const int cores = CPU_COUNT(&all);
    std::printf("%u files (%zu of %zu KiB and the required files) under %s; %d cores usable\n", total, files, kib,
                src.c_str(), cores);

    unsigned pool = 0;  // the default: one worker per usable core, at most eight
    auto run_import = [&] {
        std::error_code ec;
        fs::remove_all(home.game(), ec);
        settle(home.root());
        return seconds([&] {
            auto r = install::import_game({}, pool);
            if (!r) std::fprintf(stderr, "import failed: %s\n", r.error().c_str());
        });
    };
    auto run_cp = [&] {
        std::error_code ec;
        fs::remove_all(cp_target, ec);
        settle(home.root());
        return seconds([&] {
            auto r = testing_support::run_program({"cp", "-a", src.string(), cp_target.string()}, {}, 3600);
            if (r.status != 0) std::fprintf(stderr, "cp failed: %s\n", r.err.c_str());
        });
    };
    auto measure = [&](const std::string& what) {
        std::vector<double> imports;
        std::vector<double> cps;
        (void)run_import();  // warms the page cache with the source for both
        for (int round = 0; round < runs; ++round) {
            if (round % 2 != 0) {
                cps.push_back(run_cp());
                imports.push_back(run_import());
            } else {
                imports.push_back(run_import());
                cps.push_back(run_cp());
            }
        }
        return Row{what, median(imports), median(cps)};
    };

    std::vector<Row> rows;
    rows.push_back(measure("all cores"));
    // QV_BENCH_POOLS: pool sizes measured beside the default on all cores (default 2).
    for (const std::size_t size : bench::env_list("QV_BENCH_POOLS", {2})) {
        pool = static_cast<unsigned>(size);
        rows.push_back(measure("all cores, pool of " + std::to_string(size)));
    }
    pool = 0;
    if (cores > 2) {
        // cp inherits the pinning, so both run on the same two cores.
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < 2; ++c) {
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &two);
                ++kept;
            }
        }
        ::sched_setaffinity(0, sizeof two, &two);
        rows.push_back(measure("pinned to 2 cores"));  // the default pool: 2
        ::sched_setaffinity(0, sizeof all, &all);
    }
    std::error_code ec;
    fs::remove_all(home.game(), ec);
    fs::remove_all(cp_target, ec);

    const std::string head = "median of " + std::to_string(runs);
    std::printf("\n%-26s %10s %10s %9s\n", head.c_str(), "import s", "cp -a s", "vs cp -a");
    for (const Row& r : rows) {
        std::printf("%-26s %10.3f %10.3f %8.2fx\n", r.what.c_str(), r.import_s, r.cp_s, r.import_s / r.cp_s);
    }
    return 0;
}
