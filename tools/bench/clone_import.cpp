// The clone import of a large install against `cp -a` of the same tree.
//
// Environment: QV_BENCH_MIB (install size, default 1024), QV_BENCH_FILES (file count, default 3000),
// QV_BENCH_DIR (where the trees are made, default the temporary folder).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench_common.hpp"
#include "install/import.hpp"
#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

using bench::env_size;
using bench::seconds;

}  // namespace

int main() {
    const std::size_t mib = env_size("QV_BENCH_MIB", 1024);
    const std::size_t files = env_size("QV_BENCH_FILES", 3000);
    const char* dir = std::getenv("QV_BENCH_DIR");                   // NOLINT(concurrency-mt-unsafe)
    if (dir != nullptr && *dir != '\0') ::setenv("TMPDIR", dir, 1);  // NOLINT(concurrency-mt-unsafe)

    content_testing::CloneHome home(false);
    const fs::path src = home.root() / "install";
    content_testing::make_complete_install(src);
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    std::string buf;
    const std::size_t each = (mib << 20) / files;
    for (std::size_t i = 0; i < files; ++i) {
        buf.resize(each);
        for (std::size_t k = 0; k + 8 <= each; k += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(&buf[k], &state, 8);
        }
        fs::path p = src / (i % 3 != 0 ? "Data" : "Sounds") / ("blob" + std::to_string(i) + ".pak");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    home.env.set("ORVANE_GAME_DIR", src.string());
    std::printf("install of %zu MiB in %zu files under %s\n", mib, files + 57, src.c_str());

    const fs::path cp_target = home.root() / "cp-copy";
    double best_import = 1e300;
    double best_cp = 1e300;
    auto run_import = [&] {
        fs::remove_all(home.game());
        ::sync();  // both start without the other's dirty pages still being written back
        best_import = std::min(best_import, seconds([&] {
                                   auto r = install::import_game({});
                                   if (!r) std::fprintf(stderr, "import failed: %s\n", r.error().c_str());
                               }));
    };
    auto run_cp = [&] {
        fs::remove_all(cp_target);
        ::sync();
        best_cp = std::min(
            best_cp, seconds([&] {
                auto r = testing_support::run_program({"cp", "-a", src.string(), cp_target.string()}, {}, 3600);
                if (r.status != 0) std::fprintf(stderr, "cp failed: %s\n", r.err.c_str());
            }));
    };
    // Alternating which goes first keeps the order out of the result.
    for (int round = 0; round < 4; ++round) {
        if (round % 2 != 0) {
            run_cp();
            run_import();
        } else {
            run_import();
            run_cp();
        }
    }
    std::printf("\n%-28s %8s %9s\n", "best of 4", "seconds", "vs cp -a");
    std::printf("%-28s %8.3f %8.2fx\n", "cp -a", best_cp, 1.0);
    std::printf("%-28s %8.3f %8.2fx\n", "import_game", best_import, best_import / best_cp);
    return 0;
}
