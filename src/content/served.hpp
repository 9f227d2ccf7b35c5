// The files the content server listed last, kept for the runs that cannot reach it.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "content/manifest.hpp"

namespace content {

// In the data folder: the last manifest's "files" as a manifest document of its own.
inline constexpr std::string_view kServedFilesName = "served.files";

// The hook libraries that hand the game its server, room and sign-in; the content server provides them.
inline constexpr std::array<std::string_view, 2> kHookLibraries = {"BuildingBlocks/arena_link.dll",
                                                                   "BuildingBlocks/zz_quickmatch.dll"};

// Keeps `files` as the last served list; an unchanged list is not written again. Errors are ignored: a later
// run without the server then knows less, and judges by the hook libraries alone.
void keep_served_files(const std::vector<ManifestFile>& files);

// The last served list; none when no run kept one, or what is there is no regular file or no readable list.
std::optional<std::vector<ManifestFile>> kept_served_files();

}  // namespace content
