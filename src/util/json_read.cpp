// Typed JSON reads whose messages match the JSON reader's wording.
#include "util/json_read.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace util {

namespace {

// A float as the JSON reader prints it: the shortest digits that read back the same value, in positional
// notation (never an exponent), with ".0" added when no decimal point appears: 1.5, 3.0, 0.0001, 1e20 as
// 100000000000000000000.0.
std::string float_text(double d) {
    // Must come before the search: NaN equals nothing, itself included, and the text of an
    // infinity has no exponent to split at.
    if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
    char buf[64];
    int prec = 1;
    // Tries 1 digit, then 2, and so on; 17 significant digits are enough for any double. 1500
    // fails as "2e+03" and stops at "1.5e+03". The precision passed is one less because %e counts
    // only the digits after the point.
    for (; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*e", prec - 1, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string e(buf);
    // The sign is set aside so the digit positions below hold for both signs; negative zero keeps
    // it and comes out as "-0.0".
    bool negative = e.front() == '-';
    if (negative) e.erase(0, 1);
    auto epos = e.find('e');
    int exp10 = std::atoi(e.c_str() + epos + 1);
    std::string digits;
    for (std::size_t i = 0; i < epos; ++i) {
        if (e[i] != '.') digits += e[i];
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    if (d == 0) {
        out = "0";
    } else if (exp10 < 0) {
        // 0.00015 is "1.5e-04": digits "15" and exponent -4 give three zeros after the point.
        out = "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp10) + 1 >= digits.size()) {
        // No digits fall behind the point, so zeros fill up to the units: 1500 has digits "15" and
        // exponent 3, hence 3 + 1 - 2 = 2 zeros. The branch condition keeps this unsigned
        // subtraction from wrapping.
        out = digits + std::string(static_cast<std::size_t>(exp10) + 1 - digits.size(), '0');
    } else {
        // The point falls inside the digits: 123.25 has "12325" and exponent 2, so three digits go
        // before it.
        out = digits.substr(0, static_cast<std::size_t>(exp10) + 1) + "." +
              digits.substr(static_cast<std::size_t>(exp10) + 1);
    }
    if (out.find('.') == std::string::npos) out += ".0";
    return negative ? "-" + out : out;
}

}  // namespace

std::string describe_json(const util::Json& v) {
    switch (v.type()) {
        case util::Json::value_t::string:
            return "string " + util::debug_str(v.get_ref<const std::string&>());
        case util::Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        // Kept apart from the signed case because values above the int64 maximum would not survive
        // that conversion.
        case util::Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case util::Json::value_t::number_float:
            return "floating point `" + float_text(v.get<double>()) + "`";
        case util::Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case util::Json::value_t::null:
            return "null";
        case util::Json::value_t::object:
            return "map";
        case util::Json::value_t::array:
            return "sequence";
        default:
            return "unit";
    }
}

// For a value of the wrong kind; `invalid_value` is for the right kind out of range.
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
    // `is_number_integer` is true for unsigned values too, so they are excluded here and get the
    // range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Checked before the cast: 9223372036854775807 passes, one more is refused.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return util::fail(invalid_value(v, "i64"));
        }
        return static_cast<std::int64_t>(u);
    }
    // Floats end here as well, even whole ones such as 3.0.
    return util::fail(invalid_type(v, "i64"));
}

util::Result<std::uint32_t> read_count(const util::Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 4294967295 is the largest count accepted.
        if (u > 0xFFFFFFFFULL) return util::fail(invalid_value(v, "u32"));
        return static_cast<std::uint32_t>(u);
    }
    // The parser stores an integer as signed only when it has a minus sign, so -1 is reported as a
    // bad value, while 1.5 or a string is a bad type.
    if (v.is_number_integer()) return util::fail(invalid_value(v, "u32"));
    return util::fail(invalid_type(v, "u32"));
}

}  // namespace util
