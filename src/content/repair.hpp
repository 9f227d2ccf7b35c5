// Repair of the required retail files from the player's own install.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/required.hpp"

namespace content {

inline constexpr std::string_view kOriginalNotFound =
    "original game copy not found \u2014 use LOCATE GAME or get a complete copy (see our Discord)";

struct RepairLists {
    std::vector<std::string> copied;
    std::vector<std::string> still_broken;
};

// Copies the missing and corrupt required files and the missing required folders from `source` (when
// there is one), then checks again: what was copied, and what is still missing or corrupt.
RepairLists repair_required_core(const std::filesystem::path& game_dir,
                                 const std::optional<std::filesystem::path>& source,
                                 const std::vector<RequiredFile>& required,
                                 const std::vector<std::string>& required_dirs);

}  // namespace content
