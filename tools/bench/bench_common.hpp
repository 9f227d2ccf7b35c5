// What every benchmark shares: sizes from the environment, wall-clock timing and a new player's home.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "support/temp_dir.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
    return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// A ':'-separated list of counts; `fallback` when unset or empty.
inline std::vector<std::size_t> env_list(const char* name, std::vector<std::size_t> fallback) {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
    if (v == nullptr || *v == '\0') return fallback;
    std::vector<std::size_t> out;
    for (const char* p = v; *p != '\0';) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(p, &end, 10);
        if (end != p && n > 0) out.push_back(static_cast<std::size_t>(n));
        p = *end == ':' ? end + 1 : (end == p ? p + 1 : end);
    }
    return out;
}

inline double seconds(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Where the benchmark's files go: QV_BENCH_DIR when set (a disk with room for its files), else the temporary folder.
inline void use_bench_dir() {
    const char* dir = std::getenv("QV_BENCH_DIR");                   // NOLINT(concurrency-mt-unsafe)
    if (dir != nullptr && *dir != '\0') ::setenv("TMPDIR", dir, 1);  // NOLINT(concurrency-mt-unsafe)
}

// A new player's home in `home`: HOME and the data and configuration folders there, and none of the variables
// that would point the launcher at another game folder.
inline void new_home(testing_support::EnvGuard& env, const testing_support::TempDir& home) {
    env.set("HOME", home.path().string());
    env.set("XDG_DATA_HOME", (home / "data").string());
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    for (const char* v : {"LOCALAPPDATA", "APPDATA", "ORVANE_GAME_DIR"}) env.set(v, std::nullopt);
}

}  // namespace bench
