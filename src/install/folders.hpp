// Game folders: the clone, the player's own install, and the remembered install path.
#pragma once

#include <filesystem>
#include <optional>

namespace install {

// The clone (data folder/"game") when it holds the game executable or its windowed variant.
std::optional<std::filesystem::path> resolve_game_dir();
// The player's own install: every source in its order.
std::optional<std::filesystem::path> resolve_original_dir();
// Stores the path in the configuration folder's "quellmoor-launcher.path".
void remember_game_dir(const std::filesystem::path& dir);

}  // namespace install
