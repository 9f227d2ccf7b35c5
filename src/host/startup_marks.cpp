// Start-up milestones: one line each on standard error, only when the benchmark asks for them.
#include "host/startup_marks.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace host {

namespace {

// Writes each start-up milestone at most once, and only when the environment switch is exactly
// "1". The init call has to come first, because marks are dropped until it sets the flag.
constexpr const char* kSwitch = "QV_STARTUP_MARKS";
// Indexed by the enum's value, so the order must match StartupMark.
constexpr std::array<std::string_view, 3> kNames = {"main-loop", "first-command", "first-gateway"};

bool g_on = false;
std::array<bool, kNames.size()> g_done{};

}  // namespace

void startup_marks_init() {
    const char* v = std::getenv(kSwitch);  // NOLINT(concurrency-mt-unsafe): still one thread
    g_on = v != nullptr && std::string_view(v) == "1";
}

void startup_mark(StartupMark mark) {
    const auto i = static_cast<std::size_t>(mark);
    if (!g_on || i >= kNames.size() || g_done.at(i)) return;
    // Set before writing, so a failed write is not tried again.
    g_done.at(i) = true;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    std::string line = "startup-mark ";
    line += kNames.at(i);
    line += ' ';
    line += std::to_string(ns);
    line += '\n';
    // One write for the whole line keeps it from being split up by other output.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace host
