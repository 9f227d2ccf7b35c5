// The served content manifest: its records and the strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/required.hpp"

namespace content {

// One provided file: where it goes in the game folder and what its bytes must hash to.
struct ManifestFile {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
};

struct Manifest {
    std::vector<ManifestFile> files;
    std::vector<RequiredFile> required;
    std::vector<std::string> required_dirs;
};

// The most manifest bytes read (after gzip decoding): a manifest of the whole game is about 10 MiB; a longer
// reply is no readable manifest.
inline constexpr std::uint64_t kMaxManifestBytes = 64ULL << 20;

// The whole reply body as one manifest. A duplicated key, a missing "files", a value of the wrong type or
// anything but white space after the object makes the document unreadable: the reader's message.
util::Result<Manifest> parse_manifest(std::string_view text);

// A path from outside that may be joined with the game folder: relative, no empty or ".." part, no NUL.
bool usable_path(std::string_view rel);

}  // namespace content
