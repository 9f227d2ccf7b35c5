// Game folders: the clone, the search for the player's own install, the remembered install path, the Wine prefix.
#include "util/game_dirs.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/read_bounded.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"

namespace install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCloneDirName = "game";
constexpr std::string_view kRememberedName = "quellmoor-launcher.path";
constexpr std::string_view kInstallRel = "Pennacor/Orvanhold";

bool valid_utf8(std::string_view s) { return util::lossy_utf8(s) == s; }

// The folder of the running program, when the system tells its path.
std::optional<fs::path> own_exe_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> remembered_dir() {
    auto cfg = util::cfg_home();
    if (!cfg) return std::nullopt;
    auto text = util::read_bounded(*cfg, kRememberedName, util::kTextFileCap);
    if (!text || !*text || !valid_utf8(**text)) return std::nullopt;
    std::string_view trimmed = util::trim_space(**text);
    // An empty file names no folder; joining with it would test the working directory.
    if (trimmed.empty()) return std::nullopt;
    return fs::path(std::string(trimmed));
}

// The default install places, in search order; a place is formed only when its variable is set.
std::vector<fs::path> default_places() {
    std::vector<fs::path> out;
    constexpr std::array<std::string_view, 4> kProgramVars = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA",
                                                              "ProgramW6432"};
    for (std::string_view var : kProgramVars) {
        if (auto v = util::env_get(var)) out.push_back(fs::path(*v) / kInstallRel);
    }
    if (auto home = util::env_get("HOME")) {
        out.push_back(fs::path(*home) / ".wine/drive_c/Program Files (x86)" / kInstallRel);
        out.push_back(fs::path(*home) / "Games" / kInstallRel);
    }
    return out;
}

}  // namespace

std::optional<fs::path> resolve_game_dir() {
    auto home = util::app_home();
    if (!home) return std::nullopt;
    fs::path clone = *home / kCloneDirName;
    if (util::is_game_dir(clone)) return clone;
    return std::nullopt;
}

std::optional<fs::path> resolve_original_dir() {
    if (auto v = util::env_get("ORVANE_GAME_DIR"); v && !v->empty() && valid_utf8(*v)) {
        fs::path dir(*v);
        if (util::is_game_dir(dir)) return dir;
    }
    if (auto dir = own_exe_dir(); dir && util::is_game_dir(*dir)) return dir;
    if (auto dir = remembered_dir(); dir && util::is_game_dir(*dir)) return dir;
    for (const fs::path& dir : default_places()) {
        if (util::is_game_dir(dir)) {
            remember_game_dir(dir);
            return dir;
        }
    }
    return std::nullopt;
}

void remember_game_dir(const fs::path& dir) {
    auto cfg = util::cfg_home();
    if (!cfg) return;
    (void)util::atomic_write(*cfg / kRememberedName, util::path_text(dir));
}

}  // namespace install

namespace launch {

std::optional<std::filesystem::path> wine_prefix_of(const std::filesystem::path& p) {
    std::filesystem::path built;
    for (const std::filesystem::path& part : p) {
        const std::string& s = part.native();
        bool normal = !(s == "/" || s == "." || s == ".." || s.empty());
        if (normal && s.size() == 7 && util::iequals_ascii(s, "drive_c")) return built;
        built /= part;
    }
    return std::nullopt;
}

}  // namespace launch
