// Hashing, UTF-8 decoding and white space, base64, DOS dates, PATH lookup and the process scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace util {

// One UTF-8 sequence: its code point and its length in bytes; length 0 where the bytes at `i` are not
// valid UTF-8 (overlong forms, surrogates and truncated sequences included).
struct Utf8Char {
    char32_t code = 0;
    std::size_t len = 0;
};
Utf8Char utf8_at(std::string_view s, std::size_t i);
// Whether `b` may stand as byte `k` (1 to 3) of a sequence that starts with `lead`.
bool utf8_follows(unsigned char lead, std::size_t k, unsigned char b);
// The White_Space property of Unicode: the ASCII set (tab, line feed, vertical tab, form feed, carriage return,
// blank), U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t c);
// Trims Unicode white space from both ends of UTF-8 text; trimming stops at bytes that are not valid UTF-8.
std::string_view trim_space(std::string_view s);

// Bytes as lower-case hexadecimal, two digits each.
std::string hex_lower(const unsigned char* d, unsigned n);

std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces (a body streamed to disk), so they are never held whole.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    ~Sha256();
    void update(std::string_view bytes);
    // The digest of every byte given so far, as sha256_hex writes it; ends the hash.
    std::string hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

struct FileDigest {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since the epoch; 0 when earlier or unknown
    std::string sha;          // SHA-256, lower-case hexadecimal
};
// Streams a file through SHA-256 without holding it in memory. Follows symbolic links; anything but a
// regular file fails, and a FIFO planted at the name fails at once instead of blocking.
Result<FileDigest> digest_file(const std::filesystem::path& p);
// The same for a file already opened (for reading, O_NONBLOCK); the descriptor is closed afterwards.
Result<FileDigest> digest_fd(Fd f);

std::string b64_decode(std::string_view text);
std::string b64_encode(std::string_view bytes);

// (time, date) in MS-DOS form for whole Unix seconds, year clamped to 1980..2107.
std::pair<std::uint16_t, std::uint16_t> dos_datetime_at(std::int64_t unix_seconds);
std::pair<std::uint16_t, std::uint16_t> dos_datetime();

bool on_path(std::string_view program);
bool any_cmdline_contains(std::string_view needle);

}  // namespace util
