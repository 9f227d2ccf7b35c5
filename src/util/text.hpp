// Hashing, encodings, PATH lookup and the process scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace util {

// Bytes as lower-case hexadecimal, two digits each.
std::string hex_lower(const unsigned char* d, unsigned n);

std::string sha256_hex(std::string_view bytes);
// Streams the file through SHA-256 without holding it in memory.
Result<std::string> sha256_file(const std::filesystem::path& p);

std::string b64_decode(std::string_view text);
std::string b64_encode(std::string_view bytes);

// (time, date) in MS-DOS form for whole Unix seconds, year clamped to 1980..2107.
std::pair<std::uint16_t, std::uint16_t> dos_datetime_at(std::int64_t unix_seconds);
std::pair<std::uint16_t, std::uint16_t> dos_datetime();

bool on_path(std::string_view program);
bool any_cmdline_contains(std::string_view needle);

}  // namespace util
