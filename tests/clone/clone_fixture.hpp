// A private HOME, a fixture install of the game built from the built-in required list, and qv-invoke runs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "content/required.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace clone_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

inline constexpr std::array<const char*, 14> kVars = {
    "ORVANE_GAME_DIR", "ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA",   "ProgramW6432",   "HOME",
    "XDG_DATA_HOME",   "XDG_CONFIG_HOME",   "APPDATA",      "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
    "XDG_DATA_DIRS",   "WINEPREFIX"};

class CloneFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kVars) env.set(v, std::nullopt);
        env.set("HOME", home().string());
        fs::create_directories(home());
    }

    [[nodiscard]] fs::path home() const { return tmp / "home"; }
    [[nodiscard]] fs::path data() const { return home() / ".local/share/QuellmoorVantor"; }
    [[nodiscard]] fs::path clone() const { return data() / "game"; }
    [[nodiscard]] fs::path log() const { return data() / "launcher.log"; }

    // Every file and folder of the built-in list, the fixture base executable, and a few extras:
    // an executable script, a nested folder, a hook library the copy leaves out.
    static void make_install(const fs::path& dir) {
        for (const content::RequiredFile& f : content::bundled_required().files) write_file(dir / f.path, f.path);
        fs::copy_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/windowed/OrvaneMP.exe", dir / "OrvaneMP.exe",
                      fs::copy_options::overwrite_existing);
        for (int i = 0; i < 5; ++i) write_file(dir / "game/Textures" / ("t" + std::to_string(i) + ".dds"), "dds");
        write_file(dir / "tools/run.sh", "#!/bin/sh\n");
        ::chmod((dir / "tools/run.sh").c_str(), 0755);
        write_file(dir / "deep/a/b/c/note.txt", "note");
        write_file(dir / "TnlHookLoader.dll", "hook");
    }

    // Relative paths of the regular files under `dir`, sorted.
    static std::vector<std::string> files_of(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir).generic_string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::vector<std::string> lines_of(const std::string& text) {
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

    // The "event clone-progress" payloads that a qv-invoke run printed, in order.
    static std::vector<util::Json> progress_events(const RunResult& r) {
        std::vector<util::Json> out;
        const std::string prefix = "event clone-progress ";
        for (const std::string& line : lines_of(r.err)) {
            if (line.rfind(prefix, 0) == 0) out.push_back(util::Json::parse(line.substr(prefix.size())));
        }
        return out;
    }

    // The log's messages without their time stamps.
    [[nodiscard]] std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        if (!fs::exists(log())) return out;
        for (const std::string& line : lines_of(read_file(log()))) out.push_back(line.substr(21));
        return out;
    }

    [[nodiscard]] bool logged(const std::string& message) const {
        auto msgs = log_messages();
        return std::find(msgs.begin(), msgs.end(), message) != msgs.end();
    }

    static RunResult invoke(const std::string& command) {
        return testing_support::run_program({testing_support::qv_invoke_path().string(), command});
    }

    TempDir tmp;
    EnvGuard env;
};

}  // namespace clone_test
