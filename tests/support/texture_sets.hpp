// The two texture sets of a clone, and a switch between them cut off part-way in a real process.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// Enough files that a switch cut off after a few of them leaves a mix of both sets.
inline constexpr int kTextureCount = 12;

inline std::string texture_name(int i) { return "tex_" + std::to_string(100 + i) + ".dds"; }
inline std::string texture_bytes(bool hd, int i) { return (hd ? "hd-" : "orig-") + std::to_string(i); }

// The original and the HD set of the clone `game`, each a font file too, and an active folder holding
// neither yet.
inline void make_texture_sets(const fs::path& game) {
    for (int i = 0; i < kTextureCount; ++i) {
        write_file(game / "game/Textures.original" / texture_name(i), texture_bytes(false, i));
        write_file(game / "game/Textures.hd" / texture_name(i), texture_bytes(true, i));
    }
    write_file(game / "game/Textures.original/tex_font_main", "orig-font");
    write_file(game / "game/Textures.hd/tex_font_main", "hd-font");
    fs::create_directories(game / "game/Textures");
}

// How many textures of the active folder come from the HD set and how many from the original one.
struct TextureMix {
    int hd = 0;
    int original = 0;
};
inline TextureMix texture_mix(const fs::path& game) {
    TextureMix mix;
    for (int i = 0; i < kTextureCount; ++i) {
        const fs::path file = game / "game/Textures" / texture_name(i);
        if (!fs::exists(file)) continue;
        const std::string bytes = read_file(file);
        if (bytes == texture_bytes(true, i)) ++mix.hd;
        if (bytes == texture_bytes(false, i)) ++mix.original;
    }
    return mix;
}

inline std::string texture_marker_text(const fs::path& game) {
    const fs::path marker = game / "game/Textures/.texture-set";
    return fs::exists(marker) ? read_file(marker) : std::string("(none)");
}

// `set_textures` through qv-invoke in the environment the test has set.
inline RunResult set_textures_run(bool hd, const std::map<std::string, std::string>& extra_env = {}) {
    return run_program({qv_invoke_path().string(), "set_textures", hd ? R"({"hd":true})" : R"({"hd":false})"},
                       extra_env);
}

// `set_textures` killed with SIGKILL right after the `after`th texture of the new set took its place.
inline RunResult killed_switch(bool hd, int after) {
    return set_textures_run(hd, {{"LD_PRELOAD", QV_KILL_AFTER_RENAMES},
                                 {"QV_KILL_AFTER_RENAMES", std::to_string(after)},
                                 {"QV_KILL_AFTER_SUFFIX", ".dds"}});
}

}  // namespace testing_support
