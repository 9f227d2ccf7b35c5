// Trimming of Unicode white space in UTF-8 text, for the small state files this module reads.
#pragma once

#include <string_view>

namespace install::detail {

// Length of the Unicode white-space character that starts `s` (UTF-8), or 0.
inline std::size_t white_space_len(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b(1) == 0x80 &&
            ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
            return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
        }
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
inline std::size_t trailing_white_space_len(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (white_space_len(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

// `s` without leading and trailing Unicode white space; `s` must be valid UTF-8.
inline std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = white_space_len(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_white_space_len(s)) s.remove_suffix(n);
    return s;
}

}  // namespace install::detail
