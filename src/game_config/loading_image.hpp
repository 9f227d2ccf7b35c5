// The loading picture: a PNG from the page into the 24-bit bitmap the hook shows while the game loads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace game_config {

inline constexpr std::string_view kUnsupportedColorType = "unsupported PNG color type for loading image";
// The largest decoded picture accepted (bytes of decoded pixels), so a tiny PNG cannot claim gigabytes.
inline constexpr std::uint64_t kMaxDecodedBytes = 64ULL * 1024 * 1024;

// Decoded pixels, one byte per sample.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;  // 3 (RGB) or 4 (RGBA)
    std::string pixels;
};

// Decodes a PNG (RGB or RGBA; 16-bit samples keep their high byte); the decoder's text on failure.
util::Result<Picture> decode_png(std::string_view png);
// The bottom-up BGR bitmap with its two headers; none for an empty picture or too few pixels.
std::optional<std::string> bitmap_of(const Picture& p);

// Base64 PNG into game_dir/BuildingBlocks/zz_loading.bmp; a write failure is ignored.
util::Status save_loading_image(const std::filesystem::path& game_dir, std::string_view base64);

}  // namespace game_config
