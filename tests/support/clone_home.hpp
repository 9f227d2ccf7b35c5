// A temporary home, with or without a clone in its data folder, where every folder variable points inside it
// or is unset; and the installs, listings and qv-invoke runs the clone tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "content/required.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace content_testing {

namespace fs = std::filesystem;

// How the launcher finds its data folder: through the XDG variables, or through HOME alone.
enum class Folders { Xdg, HomeOnly };

inline constexpr std::array<const char*, 14> kFolderVars = {
    "ORVANE_GAME_DIR", "ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA",   "ProgramW6432",   "HOME",
    "XDG_DATA_HOME",   "XDG_CONFIG_HOME",   "APPDATA",      "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
    "XDG_DATA_DIRS",   "WINEPREFIX"};

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class CloneHome {
public:
    explicit CloneHome(bool with_clone = true, Folders folders = Folders::Xdg) : folders_(folders) {
        for (const char* v : kFolderVars) env.set(v, std::nullopt);
        env.set("HOME", home().string());
        if (folders_ == Folders::Xdg) {
            env.set("XDG_DATA_HOME", (tmp / "data").string());
            env.set("XDG_CONFIG_HOME", (tmp / "config").string());
        }
        fs::create_directories(home());
        if (with_clone) testing_support::write_file(game() / "OrvaneMP.exe", "MZ");
    }
    [[nodiscard]] fs::path root() const { return tmp.path(); }
    [[nodiscard]] fs::path home() const { return tmp / "home"; }
    [[nodiscard]] fs::path data() const {
        return folders_ == Folders::Xdg ? tmp / "data" / "QuellmoorVantor" : home() / ".local/share/QuellmoorVantor";
    }
    [[nodiscard]] fs::path game() const { return data() / "game"; }
    [[nodiscard]] fs::path log_path() const { return data() / "launcher.log"; }
    // The log's text; empty when there is none.
    [[nodiscard]] std::string log() const {
        std::error_code ec;
        return fs::exists(log_path(), ec) ? testing_support::read_file(log_path()) : "";
    }
    // The log's messages without their time stamps.
    [[nodiscard]] std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        for (const std::string& line : lines_of(log())) out.push_back(line.substr(21));
        return out;
    }
    [[nodiscard]] bool logged(const std::string& message) const {
        auto msgs = log_messages();
        return std::find(msgs.begin(), msgs.end(), message) != msgs.end();
    }

    testing_support::TempDir tmp;
    testing_support::EnvGuard env;

private:
    Folders folders_;
};

inline std::string sha(const std::string& s) { return util::sha256_hex(s); }

// A player's install that holds every file and folder of the built-in required lists.
inline void make_complete_install(const fs::path& dir) {
    auto [files, dirs] = content::bundled_required();
    for (const auto& f : files) testing_support::write_file(dir / f.path, "content of " + f.path);
    for (const auto& d : dirs) testing_support::write_file(dir / d / "stone.dds", "texture");
}

// Every file of the built-in list, the fixture base executable (so the windowed rebuild runs), and a few
// extras: five textures, an executable script, a nested folder, a hook library the copy leaves out.
inline void make_fixture_install(const fs::path& dir) {
    for (const content::RequiredFile& f : content::bundled_required().files) {
        testing_support::write_file(dir / f.path, f.path);
    }
    fs::copy_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/windowed/OrvaneMP.exe", dir / "OrvaneMP.exe",
                  fs::copy_options::overwrite_existing);
    for (int i = 0; i < 5; ++i) {
        testing_support::write_file(dir / "game/Textures" / ("t" + std::to_string(i) + ".dds"), "dds");
    }
    testing_support::write_file(dir / "tools/run.sh", "#!/bin/sh\n");
    ::chmod((dir / "tools/run.sh").c_str(), 0755);
    testing_support::write_file(dir / "deep/a/b/c/note.txt", "note");
    testing_support::write_file(dir / "TnlHookLoader.dll", "hook");
}

// Relative paths of the regular files under `dir`, sorted.
inline std::vector<std::string> files_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The "event clone-progress" payloads that a qv-invoke run printed, in order.
inline std::vector<util::Json> progress_events(const testing_support::RunResult& r) {
    std::vector<util::Json> out;
    const std::string prefix = "event clone-progress ";
    for (const std::string& line : lines_of(r.err)) {
        if (line.rfind(prefix, 0) == 0) out.push_back(util::Json::parse(line.substr(prefix.size())));
    }
    return out;
}

// One command through qv-invoke, in the environment the test has set.
inline testing_support::RunResult invoke(const std::string& command) {
    return testing_support::run_program({testing_support::qv_invoke_path().string(), command});
}

// A home without a clone whose data folder is found through HOME alone, as a test fixture.
class HomeOnlyTest : public ::testing::Test {
protected:
    [[nodiscard]] fs::path home() const { return box_.home(); }
    [[nodiscard]] fs::path data() const { return box_.data(); }
    [[nodiscard]] fs::path clone() const { return box_.game(); }
    [[nodiscard]] bool logged(const std::string& message) const { return box_.logged(message); }

    CloneHome box_{false, Folders::HomeOnly};
    testing_support::TempDir& tmp_ = box_.tmp;
    testing_support::EnvGuard& env_ = box_.env;
};

}  // namespace content_testing
