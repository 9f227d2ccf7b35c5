// Lossy UTF-8, safe serialisation and the log notation.
#include "util/json.hpp"

#include <cstdint>
#include <cstdio>

namespace util {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid there.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        // Still report a truncated-but-valid prefix as invalid: one U+FFFD for the maximal prefix.
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        std::uint32_t l = 0x80;
        std::uint32_t h = 0xBF;
        if (k == 1) {
            if (c == 0xE0) l = 0xA0;
            if (c == 0xED) h = 0x9F;
            if (c == 0xF0) l = 0x90;
            if (c == 0xF4) h = 0x8F;
        }
        if (b < l || b > h) return 0;
    }
    return n;
}

// Bytes of the maximal invalid subpart at s[i] (the WHATWG / Unicode "one U+FFFD per maximal subpart" rule).
std::size_t invalid_run(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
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
    for (; k < n && i + k < s.size(); ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        std::uint32_t l = 0x80;
        std::uint32_t h = 0xBF;
        if (k == 1) {
            if (c == 0xE0) l = 0xA0;
            if (c == 0xED) h = 0x9F;
            if (c == 0xF0) l = 0x90;
            if (c == 0xF4) h = 0x8F;
        }
        if (b < l || b > h) break;
    }
    return k;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = utf8_seq_len(bytes, i);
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

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string dump_pretty(const OJson& j) { return j.dump(2, ' ', false, OJson::error_handler_t::replace); }

std::string debug_str(std::string_view raw) {
    std::string s = lossy_utf8(raw);
    std::string out = "\"";
    for (char ch : s) {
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
        if (i) out += ", ";
        out += debug_str(items[i]);
    }
    out += "]";
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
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
    return s;
}

namespace {

bool is_space_cp(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The code point of the valid sequence of length n at s[i].
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    for (;;) {
        if (s.empty()) return s;
        std::size_t n = utf8_seq_len(s, 0);
        if (n == 0 || !is_space_cp(decode_at(s, 0, n))) break;
        s.remove_prefix(n);
    }
    for (;;) {
        if (s.empty()) return s;
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t n = utf8_seq_len(s, start);
        if (n == 0 || start + n != s.size() || !is_space_cp(decode_at(s, start, n))) break;
        s.remove_suffix(n);
    }
    return s;
}

}  // namespace util
