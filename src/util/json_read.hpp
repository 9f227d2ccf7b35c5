// Typed reads of JSON values with the JSON reader's words for a mismatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace util {

// How a found value is named in a mismatch: "string \"x\"", "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "map", "sequence".
std::string describe_json(const util::Json& v);
// "invalid type: {found}, expected {what}"
std::string invalid_type(const util::Json& v, std::string_view expected);
// "invalid value: {found}, expected {what}"
std::string invalid_value(const util::Json& v, std::string_view expected);

util::Result<std::string> read_text(const util::Json& v);
util::Result<bool> read_flag(const util::Json& v);
util::Result<std::int64_t> read_number(const util::Json& v);
util::Result<std::uint32_t> read_count(const util::Json& v);

}  // namespace util
