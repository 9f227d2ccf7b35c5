// Texture sets (the game's originals and the HD pack, copied over the active folder) and the
// resolutions offered to the page.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace game_config {

inline constexpr std::string_view kMarkerName = ".texture-set";
inline constexpr std::string_view kSetHd = "hd";
inline constexpr std::string_view kSetOriginal = "original";
// The marker while a switch copies: the active folder may hold a mix of both sets until the last file is in
// place. It names neither set, so the next call with either wish copies its whole set again.
inline constexpr std::string_view kSetSwitching = "switching";

struct TexDirs {
    std::filesystem::path active;
    std::filesystem::path original;
    std::filesystem::path hd;
};
TexDirs tex_dirs(const std::filesystem::path& game_dir);
std::filesystem::path texture_marker(const std::filesystem::path& game_dir);
// The marker's text trimmed; empty when there is none, it is not UTF-8, or it cannot be read (a link, a FIFO, a
// file too large; logged).
std::string current_texture_set(const std::filesystem::path& game_dir);
// A regular file lies directly in the folder; a link, even to a regular file, is none: the switch never copies it.
bool dir_has_files(const std::filesystem::path& dir);
// Both the original and the HD set hold files.
bool hd_available(const std::filesystem::path& game_dir);
// Copies the chosen set over the active one (tex_font_ files excepted) and writes the marker;
// nothing when the pack is missing or the set is already active. The marker says kSetSwitching, flushed to
// disk, before the first file is copied and names the set only once every file of it is in place, so a switch
// cut off at any point is redone by the next call. Each file is opened beneath its set's folder without following
// a link, and only regular files are copied: links, FIFOs and devices in the set are skipped and logged, so
// nothing from outside the set ever lands in the active folder (where the texture scheme would serve it to the
// page). Runs on a worker thread.
util::Status apply_textures(const std::filesystem::path& game_dir, bool hd);

using Resolution = std::array<std::uint32_t, 2>;
// The 4:3 base list, with the current size added when it is 4:3, ascending by pixel count.
std::vector<Resolution> resolution_list(std::uint32_t width, std::uint32_t height);

}  // namespace game_config
