// The sweep of the private folders in which earlier launchers put the package of their self-update, each locked
// while its update ran: one cut off while pacman ran (the launcher killed, the power gone) left its folder behind,
// with a copy of the package. The self-update now holds its package in memory and makes no such folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace update {

// Every such folder was named this, followed by the six letters and digits mkdtemp picked.
inline constexpr std::string_view kUpdateDirPrefix = "quellmoor-vantor-update-";

// The system's temporary folder as earlier launchers used it: $TMPDIR as it stands, else /tmp.
std::filesystem::path update_tmp_base();

// Whether `name` has the form of such a folder.
bool is_update_dir_name(std::string_view name);

// Removes, with everything in them and never through a link, the folders of `base` with such names that this user
// owns and that no running update (of an earlier launcher) holds; answers how many went.
std::uint32_t sweep_update_dirs(const std::filesystem::path& base);

}  // namespace update
