// A launcher of its own for a qv-invoke run: a data folder, a configuration folder and a home in a temporary
// folder, optionally with a clone, and nothing of the real desktop's folders or display leaking in.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace testing_support {

class LauncherHome {
public:
    explicit LauncherHome(bool with_clone) {
        std::filesystem::create_directories(tmp_ / "home");
        if (with_clone) write_file(game() / "OrvaneMP.exe", "MZ");
    }
    [[nodiscard]] const std::filesystem::path& root() const { return tmp_.path(); }
    [[nodiscard]] std::filesystem::path game() const { return tmp_ / "data" / "QuellmoorVantor" / "game"; }
    [[nodiscard]] std::filesystem::path prefs() const { return tmp_ / "cfg" / "quellmoor-launcher.conf"; }

    [[nodiscard]] std::filesystem::path log_path() const { return tmp_ / "data" / "QuellmoorVantor" / "launcher.log"; }

    // One command through qv-invoke in this launcher's folders, with `extra` added to its environment; killed
    // after `timeout_s` seconds.
    [[nodiscard]] RunResult invoke(const std::string& command, const std::string& args = "{}",
                                   const std::map<std::string, std::string>& extra = {}, int timeout_s = 60) const {
        std::map<std::string, std::string> env = {
            {"HOME", (tmp_ / "home").string()},
            {"LOCALAPPDATA", (tmp_ / "data").string()},
            {"APPDATA", (tmp_ / "cfg").string()},
            {"XDG_DATA_HOME", (tmp_ / "xdg-data").string()},
            {"XDG_CONFIG_HOME", (tmp_ / "xdg-cfg").string()},
            {"PATH", (tmp_ / "bin").string()},
            {"QV_INVOKE_MONITOR", "2560x1440"},
            {"ORVANE_GAME_DIR", (tmp_ / "nowhere").string()},
        };
        for (const auto& [name, value] : extra) env[name] = value;
        return run_program({qv_invoke_path().string(), command, args}, env, timeout_s);
    }

private:
    TempDir tmp_;
};

}  // namespace testing_support
