// The windowed executable, rebuilt from the game executable with the delta built into the program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace install {

// A BSDIFF40 delta with the only base it applies to and the result it must give (SHA-256 texts).
struct WindowedDelta {
    std::string_view delta;
    std::string base_sha256;
    std::string windowed_sha256;
};

// Data files of the built-in delta: the delta itself and its two digests.
inline constexpr std::string_view kWindowedDeltaName = "windowed.bsdiff";
inline constexpr std::string_view kWindowedDigestsName = "windowed.json";

// The built-in delta and digests.
util::Result<WindowedDelta> builtin_windowed_delta();

// Makes sure the game folder holds the right "OrvaneMP_Windowed.exe": true when it has the windowed
// digest (found so or written now), false when nothing was written, or the error of patching or writing.
util::Result<bool> rebuild_windowed_exe(const std::filesystem::path& game_dir);
util::Result<bool> rebuild_windowed_exe(const std::filesystem::path& game_dir, const WindowedDelta& delta);

}  // namespace install
