// The clone import: the player's install copied into the launcher's own game folder, checked and recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/fs.hpp"
#include "util/result.hpp"
#include "util/tree_copy.hpp"

namespace install {

using util::kInstallStateName;
inline constexpr std::string_view kCloneStateName = "clone.state";
using util::kWinePrefixName;
inline constexpr std::string_view kCloneProgressEvent = "clone-progress";
// The folder of the data folder an import copies into before it is renamed to the clone.
inline constexpr std::string_view kStagingName = "game.staging";

// Copies the player's install into data folder/"game" (unless a clone is already there), reporting
// (done, total, file name); answers the clone's path or the message for the page. `copy_workers` files are
// copied at once (0: util::default_copy_workers()); the reports still come one at a time on the calling thread,
// `done` rising by one.
util::Result<std::filesystem::path> import_game(const util::CopyProgress& progress, unsigned copy_workers = 0);

// "source={}\nimported={}\n" through the atomic write; nothing without a path; errors ignored.
void write_install_state_at(const std::optional<std::filesystem::path>& file, const std::filesystem::path& source);

// Whether `inner` is `outer` or lies below it, after resolving links as far as the paths exist.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace install
