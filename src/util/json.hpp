// The JSON types and the text helpers every module shares.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Objects the back-end builds or passes on: members in ascending key order.
using Json = nlohmann::json;
// Result records: members in declaration order.
using OJson = nlohmann::ordered_json;

// A record's optional text field: the text, or null when it is absent.
inline OJson opt(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

// Bytes to valid UTF-8: every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A path as text for the page or a record, lossily converted.
std::string path_text(const std::filesystem::path& p);

// Compact serialisation that cannot throw on invalid UTF-8.
std::string dump(const Json& j);
std::string dump(const OJson& j);
std::string dump_pretty(const OJson& j);

// The one log notation: "text" with backslash escapes, [a, b], None / Some(x).
std::string debug_str(std::string_view raw);
std::string debug_path(const std::filesystem::path& p);
std::string debug_opt_path(const std::optional<std::filesystem::path>& p);
std::string debug_list(const std::vector<std::string>& items);

// ASCII-only case helpers.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Trims ASCII white space (blank, tab, line feed, carriage return, form feed, vertical tab).
std::string_view trim(std::string_view s);

}  // namespace util
