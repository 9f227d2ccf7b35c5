// Game folders: the clone, the player's own install, the remembered install path, and the Wine prefix above one.
#pragma once

#include <filesystem>
#include <optional>

// These keep the names of the modules that own them, but every module asks them, so they are built on util alone.
namespace install {

// The clone (data folder/"game") when it holds the game executable or its windowed variant.
std::optional<std::filesystem::path> resolve_game_dir();
// The player's own install: every source in its order.
std::optional<std::filesystem::path> resolve_original_dir();
// Stores the path in the configuration folder's "quellmoor-launcher.path".
void remember_game_dir(const std::filesystem::path& dir);

}  // namespace install

namespace launch {

// The folder before the first "drive_c" component (ASCII case-insensitive); none outside any drive_c tree.
std::optional<std::filesystem::path> wine_prefix_of(const std::filesystem::path& p);

}  // namespace launch
