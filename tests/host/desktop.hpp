// A private desktop for window tests: Xvfb, a session bus of its own, optionally a keyring and a window manager;
// the runner that starts one scenario of this binary as a child process inside it, and the check of its outcome.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace hosttest {

namespace fs = std::filesystem;

// The environment variable that tells a scenario where its desktop's shared folder is.
inline constexpr const char* kScenarioDirVar = "QV_HOST_SCENARIO_DIR";

class Desktop {
public:
    // With `window_manager`, openbox runs on the display: maximising a window needs one.
    Desktop(int width, int height, bool keyring, bool window_manager = false);
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    ~Desktop();

    [[nodiscard]] const fs::path& root() const { return tmp_.path(); }
    [[nodiscard]] fs::path home() const { return tmp_ / "home"; }
    // The whole environment of a child on this desktop: nothing of the real desktop or home leaks in.
    [[nodiscard]] std::vector<std::string> environment() const;

    struct Outcome {
        int status = -1;
        std::string output;
    };
    // Runs the disabled test HostScenario.DISABLED_<name> of this binary in this desktop; bounded in time.
    [[nodiscard]] Outcome run_scenario(const std::string& name, int timeout_s = 240) const;

private:
    testing_support::TempDir tmp_;
    std::string display_;
    std::string bus_address_;
    std::vector<pid_t> children_;
};

// Runs the scenario in `desktop` and fails the calling test unless it ran and passed. With `log`, every output line
// holding it is printed from there on: what the scenario measured, for the test's log.
void expect_scenario_passes(const Desktop& desktop, const std::string& name, const std::string& log = {});

// The desktop's shared folder inside a scenario; empty outside one.
[[nodiscard]] fs::path scenario_dir();

}  // namespace hosttest
