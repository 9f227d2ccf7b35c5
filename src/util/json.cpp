// Lossy UTF-8, safe serialisation and the log notation.
#include "util/json.hpp"

#include <cstdint>
#include <cstdio>

#include "util/text.hpp"

namespace util {
namespace {

// Bytes of the maximal invalid subpart at s[i] (the WHATWG / Unicode "one U+FFFD per maximal subpart" rule).
std::size_t invalid_run(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    // C0 and C1 could only start overlong forms, and F5 to FF lie beyond U+10FFFF, so they fall
    // through to the single-byte case together with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
    } else {
        return 1;
    }
    std::size_t k = 1;
    // Counts how far the sequence stays a valid beginning: for E2 82 41 it stops at k = 2, so E2
    // 82 becomes one U+FFFD and the 41 is read afresh as "A". The size check covers text cut off
    // in mid-sequence.
    for (; k < n && i + k < s.size(); ++k) {
        if (!utf8_follows(static_cast<unsigned char>(c), k, static_cast<unsigned char>(s[i + k]))) break;
    }
    // At least 1, which keeps the loop in `lossy_utf8` moving.
    return k;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8_at(bytes, i).len;
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_run(bytes, i);
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// The default error handler throws on invalid UTF-8; `replace` writes U+FFFD instead. Indent -1
// keeps everything on one line, and `false` leaves non-ASCII characters unescaped.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string dump_pretty(const OJson& j) { return j.dump(2, ' ', false, OJson::error_handler_t::replace); }

std::string debug_str(std::string_view raw) {
    // Converted first, so bytes from 0x80 up belong to valid sequences and can be copied one at a
    // time below.
    std::string s = lossy_utf8(raw);
    std::string out = "\"";
    for (char ch : s) {
        // Where `char` is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
        // without this cast.
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_path(const std::filesystem::path& p) { return debug_str(p.native()); }

std::string debug_opt_path(const std::optional<std::filesystem::path>& p) {
    if (!p) return "None";
    return "Some(" + debug_path(*p) + ")";
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_str(items[i]);
    }
    out += "]";
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Plain range tests don't depend on the locale and leave the bytes of multi-byte
        // characters alone.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // ASCII folding never changes a length, so different sizes settle it and the loop can index
    // both.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    // Still a view into the caller's text, valid only as long as that is; all-blank input gives an
    // empty view.
    return s;
}

}  // namespace util
