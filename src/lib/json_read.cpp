// Typed JSON reads whose messages match the JSON reader's wording.
#include "lib/json_read.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace lib {

namespace {
// Checks that a JSON value has the wanted kind and range and returns it as a C++ value, or an
// error naming what was found and what was expected. Nothing is coerced: the text "1" is no number
// and the number 1 is no flag. The readers use invalid_type for a wrong kind and invalid_value for
// an integer that doesn't fit, and both describe the value through describe_json.
std::string float_text(double d) {
    // Whole values below 1e16 keep one decimal, so 3.0 reads "3.0" and not "3"; 1e16 itself goes
    // to the loop below and gives "1e+16".
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", d);
        return buf;
    }
    char buf[64];
    // Kept for NaN, which equals nothing, so no pass of the loop returns.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Shortest form that reads back the same value.
    for (int prec = 1; prec <= 17; ++prec) {
        char b[64];
        std::snprintf(b, sizeof b, "%.*g", prec, d);
        // 1.2 gives "1" at precision 1, which reads back as 1, then "1.2" at precision 2, which
        // matches.
        if (std::strtod(b, nullptr) == d) return b;
    }
    return buf;
}
}  // namespace

std::string describe_json(const util::Json& v) {
    switch (v.type()) {
    case util::Json::value_t::string: return "string " + util::dump(v);
    case util::Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case util::Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case util::Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case util::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::object: return "map";
    case util::Json::value_t::array: return "sequence";
    default: return "unit";
    }
}

std::string invalid_type(const util::Json& v, std::string_view expected) {
    return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const util::Json& v, std::string_view expected) {
    return "invalid value: " + describe_json(v) + ", expected " + std::string(expected);
}

util::Result<std::string> read_text(const util::Json& v) {
    if (!v.is_string()) return util::fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

util::Result<bool> read_flag(const util::Json& v) {
    if (!v.is_boolean()) return util::fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

util::Result<std::int64_t> read_number(const util::Json& v) {
    // is_number_integer() is also true for unsigned values, so they are kept out here and get the
    // range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still fits; 9223372036854775808 is refused.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return util::fail(invalid_value(v, "i64"));
        }
        return static_cast<std::int64_t>(u);
    }
    return util::fail(invalid_type(v, "i64"));
}

util::Result<std::uint32_t> read_count(const util::Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > 0xFFFFFFFFull) return util::fail(invalid_value(v, "u32"));
        return static_cast<std::uint32_t>(u);
    }
    // The parser stores non-negative integers as unsigned, so from parsed text only negatives come
    // here: -1 gives "invalid value: integer `-1`, expected u32". A float such as 3.0 is a wrong
    // type instead.
    if (v.is_number_integer()) return util::fail(invalid_value(v, "u32"));
    return util::fail(invalid_type(v, "u32"));
}

}  // namespace lib
