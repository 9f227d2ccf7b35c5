// JSON text to a value in one pass, linear in the text's size, with the rules some readers add on top.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace util {

struct JsonRules {
    // A member name given twice in one object refuses the text ("duplicate field `{name}`"); otherwise the
    // last one wins, as in a plain parse.
    bool unique_keys = false;
    // The most containers a value may sit in (a top-level value sits in none); deeper refuses the text.
    std::optional<std::size_t> max_depth;
};

// The whole text as one value (white space around it only). Refusals carry the JSON reader's message without
// its "[json.exception...]" prefix, or the rule that failed; running out of memory is a refusal too.
Result<Json> parse_json(std::string_view text, const JsonRules& rules = {});

// A long list read item by item: each item of a list that is the value of the top-level member `key` goes to
// `take` as soon as it is complete and is not kept, so the list stays empty in the value the parse answers and
// the document is never held whole beside what `take` makes of it. The rules hold for the items as for the rest.
struct JsonStream {
    std::string_view key;
    std::function<void(Json&& item)> take;
};
Result<Json> parse_json(std::string_view text, const JsonRules& rules, const JsonStream& stream);

}  // namespace util
