// What a process holds open or alive that a leak makes grow: its descriptors and its threads, counted by the
// kernel, and a bounded wait for what a run just let go of (a closing connection, an ending thread) to be gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace testing_support {

// Entries of a /proc folder of this process ("fd", "task"); the listing's own descriptor is counted in every
// count alike.
inline std::size_t proc_entries(const char* folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(std::string("/proc/self/") + folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}
inline std::size_t open_fds() { return proc_entries("fd"); }
inline std::size_t live_threads() { return proc_entries("task"); }

// Waits, in steps of 20 ms and at most `within`, until `count()` is at most `limit`; answers the last count.
inline std::size_t settles_to(const std::function<std::size_t()>& count, std::size_t limit,
                              std::chrono::milliseconds within = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::size_t now = count();
    while (now > limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = count();
    }
    return now;
}

}  // namespace testing_support
