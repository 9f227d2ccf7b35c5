// Whole reads of the small files that the launcher keeps in the game folder and in its own folders, which the
// player, the game or another program may replace at any moment: never through a link, never blocking, never
// beyond a fixed size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace util {

// Ceilings by kind of file. Each lies far above anything the launcher, the game or its hooks ever write there,
// so a file past it is no such file and is refused rather than held in memory.
// INI files, the preferences, the texture-set marker, the state and path files: a few hundred bytes each.
inline constexpr std::uint64_t kTextFileCap = std::uint64_t{1} << 20;
// The verification's hash cache: one short line per game file.
inline constexpr std::uint64_t kHashCacheCap = std::uint64_t{64} << 20;
// The game's executables, read whole to be hashed and patched.
inline constexpr std::uint64_t kExecutableCap = std::uint64_t{1} << 30;

// The failure texts of a refused file, beside the system's own.
inline constexpr std::string_view kIsLink = "a symbolic link, not followed";
inline constexpr std::string_view kNotRegular = "not a regular file";
// "larger than {cap} bytes"
std::string too_large_text(std::uint64_t cap);

// Reads `rel` beneath the folder `dir` whole: opened without following a symbolic link in any component of
// `rel` and without blocking, and read only when what was opened is a regular file of at most `cap` bytes, a
// bound kept while reading too (a file that grows meanwhile). Answers none when nothing is at the name (a
// folder on the way missing or a file in its place included), else the bytes or the failure text: a link, a FIFO or
// device, a folder (the system's text), a file over `cap`, an I/O error. A link naming `dir` itself is followed: the
// launcher chose it.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path& dir, const std::filesystem::path& rel,
                                                std::uint64_t cap);
// read_bounded of `file` beneath its own folder.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path& file, std::uint64_t cap);

}  // namespace util
