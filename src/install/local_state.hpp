// Game-local state written for and left by the game-side hook: the account check and the reset.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/fs.hpp"

namespace install {

// The data folder's record of the last launch's account name.
using util::kAccountStateName;

// True when "account.state" holds a name that differs (ASCII case-insensitively) from `name`;
// false for an empty name, an unreadable or empty file.
bool account_changed(const std::filesystem::path& state_file, std::string_view name);

// Deletes the sign-in, loading and quick-match files and the hook logs of a game folder; answers the
// paths removed, relative to the folder, in candidate order. Never fails; never follows a link to delete.
std::vector<std::string> reset_game_local_state(const std::filesystem::path& game_dir);

}  // namespace install
