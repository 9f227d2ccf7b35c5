// A temporary home, with or without a clone in its data folder; every folder variable points inside it.
#pragma once

#include <filesystem>
#include <string>

#include "content/required.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace content_testing {

namespace fs = std::filesystem;

class CloneHome {
public:
    explicit CloneHome(bool with_clone = true) {
        env.set("HOME", (tmp / "home").string());
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        env.set("XDG_CONFIG_HOME", (tmp / "config").string());
        for (const char* v :
             {"LOCALAPPDATA", "APPDATA", "ORVANE_GAME_DIR", "ProgramFiles(x86)", "ProgramFiles", "ProgramW6432"}) {
            env.set(v, std::nullopt);
        }
        fs::create_directories(tmp / "home");
        if (with_clone) testing_support::write_file(game() / "OrvaneMP.exe", "MZ");
    }
    [[nodiscard]] fs::path root() const { return tmp.path(); }
    [[nodiscard]] fs::path data() const { return tmp / "data" / "QuellmoorVantor"; }
    [[nodiscard]] fs::path game() const { return data() / "game"; }
    [[nodiscard]] std::string log() const {
        std::error_code ec;
        return fs::exists(data() / "launcher.log", ec) ? testing_support::read_file(data() / "launcher.log") : "";
    }

    testing_support::TempDir tmp;
    testing_support::EnvGuard env;
};

inline std::string sha(const std::string& s) { return util::sha256_hex(s); }

// A player's install that holds every file and folder of the built-in required lists.
inline void make_complete_install(const fs::path& dir) {
    auto [files, dirs] = content::bundled_required();
    for (const auto& f : files) testing_support::write_file(dir / f.path, "content of " + f.path);
    for (const auto& d : dirs) testing_support::write_file(dir / d / "stone.dds", "texture");
}

}  // namespace content_testing
