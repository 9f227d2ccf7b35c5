// The private folders the self-update puts its package in, each locked while an update uses it, and the sweep
// of those an update that was cut off left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/fd.hpp"

namespace update {

// Every such folder is named this, followed by the six letters and digits mkdtemp picks.
inline constexpr std::string_view kUpdateDirPrefix = "quellmoor-vantor-update-";

// The system's temporary folder as the update uses it: $TMPDIR as it stands (a temporary folder that cannot be
// used fails the update, never sends the package silently elsewhere), else /tmp.
std::filesystem::path update_tmp_base();

// A fresh folder in `base` (mkdtemp, mode 0700) and an exclusive flock on it, held for as long as `lock` stays
// open, so that no other launcher's sweep takes it meanwhile. None when no folder could be made.
struct HeldDir {
    std::filesystem::path path;
    util::Fd lock{-1};
};
std::optional<HeldDir> make_update_dir(const std::filesystem::path& base);

// Whether `name` has the form make_update_dir gives.
bool is_update_dir_name(std::string_view name);

// Removes, with everything in them and never through a link, the folders of `base` that make_update_dir made
// (by their names), that this user owns and that no running update holds; answers how many went.
std::uint32_t sweep_update_dirs(const std::filesystem::path& base);

}  // namespace update
