// Test helpers: a temporary folder removed afterwards, and environment overrides restored afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Sets (or, with nullopt, unsets) variables for the life of the object; restores them afterwards.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard();
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file, creating its parent folders.
void write_file(const fs::path& p, std::string_view bytes);
std::string read_file(const fs::path& p);

// Writes the configuration of a private session bus that listens in `listen_dir` and lets every peer own
// and reach every name (a test's or benchmark's own bus, never the user's).
void write_session_bus_config(const fs::path& file, const fs::path& listen_dir);

// The built programs.
fs::path qv_invoke_path();
fs::path launcher_path();

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    long peak_rss_kib = 0;   // the program's largest resident set, in KiB
    double cpu_seconds = 0;  // user and system time of the program, its threads included
};
// Runs a program with arguments and extra environment, no shell; bounded by `timeout_s`.
RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      int timeout_s = 60, const std::string& stdin_text = {});

}  // namespace testing_support
