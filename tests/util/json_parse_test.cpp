// The one-pass JSON reader against the library's callback parser, which checked the same rules in quadratic
// time: the same values, the same refusals, the same messages.
#include "util/json_parse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using util::Json;
using util::JsonRules;

// Takes the library's callback parser as a simple model and holds util::parse_json to it over a
// table of texts crossed with several rule sets, comparing verdict, value and message. The model
// throws Refused out of the callback to stop at the first broken rule, then turns it into a failed
// Result. The later tests do without the model: they bound the time for many small objects, nest
// 100000 levels deep, and check which list items go to a callback and what stays in the value.
struct Refused {
    std::string text;
};

// The former reader: the callback parser, throwing at a repeated name or a value nested too deep.
util::Result<Json> reference(const std::string& text, const JsonRules& rules) {
    // One set of names per open object, the innermost at the back. The pop at object_end lets
    // siblings share a name: in {"a":{"x":1},"b":{"x":2}} the set with the first x is gone before
    // the second x arrives.
    std::vector<std::set<std::string>> names;
    auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // The depth counts the arrays and objects around the event: with a limit of 128, an empty
        // array inside 128 others passes, while a value inside 129 is refused. This comes before
        // the name check, so depth wins when one key breaks both rules.
        if (rules.max_depth && depth > static_cast<int>(*rules.max_depth)) throw Refused{"too deep"};
        if (event == Json::parse_event_t::object_start) names.emplace_back();
        if (event == Json::parse_event_t::object_end && !names.empty()) names.pop_back();
        if (event == Json::parse_event_t::key && rules.unique_keys &&
            !names.back().insert(parsed.get<std::string>()).second) {
            throw Refused{"duplicate field `" + parsed.get<std::string>() + "`"};
        }
        // Returning false would drop the value from the result without an error.
        return true;
    };
    try {
        return Json::parse(text, check);
    } catch (const Refused& r) {
        return util::fail(r.text);
    } catch (const Json::exception& e) {
        // The library puts a bracketed id such as [json.exception.parse_error.101] before its
        // text; the cut keeps what follows it.
        std::string what = e.what();
        return util::fail(what.substr(what.find("] ") + 2));
    }
}

std::string nest(std::size_t n, const std::string& inner) { return std::string(n, '[') + inner + std::string(n, ']'); }

TEST(JsonParse, SameDecisionsAsTheCallbackParser) {
    // Some texts hold two faults and so pin which one is reported: nest(200, "") + "x" is too deep
    // under a limit of 128 before its x is reached, and without a limit the x is the error.
    const std::vector<std::string> texts = {
        R"({"a":1,"b":[true,false,null],"c":{"d":"\u00e9","e":-2,"f":1.5e3,"g":18446744073709551615}})",
        R"({"a":1,"a":2})",
        R"({"a":{"b":1,"b":2}})",
        R"([{"a":1},{"a":2}])",
        R"({"a":{"x":1},"b":{"x":2}})",
        R"({"a":1,"b":2,"a":3})",
        R"({"files":[],"files":[]} trailing)",
        R"({"a":1} x)",
        R"({"a":1}   )",
        "",
        "   ",
        "[1,]",
        R"({"a" 1})",
        R"("\ud800")",
        "nul",
        "[1,2",
        "42",
        "\"text\"",
        "{}",
        "[]",
        "[{},{},{}]",
        "\xEF\xBB\xBF{}",
        nest(128, "1"),
        nest(129, "1"),
        nest(128, ""),
        nest(129, ""),
        nest(130, ""),
        nest(127, R"({"k":1})"),
        nest(128, R"({"k":1})"),
        nest(128, "{}"),
        nest(129, "{}"),
        nest(200, "") + "x",
    };
    const JsonRules rule_sets[] = {{},
                                   {.unique_keys = true, .max_depth = std::nullopt},
                                   {.max_depth = 128},
                                   {.unique_keys = true, .max_depth = 3}};
    for (const JsonRules& rules : rule_sets) {
        for (const std::string& text : texts) {
            auto want = reference(text, rules);
            auto got = util::parse_json(text, rules);
            std::string name = text.substr(0, 60) + " unique=" + std::to_string(static_cast<int>(rules.unique_keys)) +
                               " depth=" + (rules.max_depth ? std::to_string(*rules.max_depth) : "-");
            // The message is built only on a mismatch, when exactly one side has failed, so it
            // asks that side for its error.
            ASSERT_EQ(got.has_value(), want.has_value()) << name << ": " << (got ? want.error() : got.error());
            if (got) {
                EXPECT_EQ(util::dump(*got), util::dump(*want)) << name;
            } else if (want.error() == "too deep") {
                EXPECT_EQ(got.error(), "nested more than " + std::to_string(*rules.max_depth) + " levels deep") << name;
            } else {
                EXPECT_EQ(got.error(), want.error()) << name;
            }
        }
    }
}

TEST(JsonParse, ManySmallObjectsTakeLinearTime) {
    std::string text = "[";
    for (int i = 0; i < 300000; ++i) text += i != 0 ? ",{}" : "{}";
    text += "]";
    auto timed = [&](auto&& f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::steady_clock::now() - t0;
    };
    // The value also dies inside the timed lambda, so freeing it counts. A plain time of 40 ms
    // would set the bound below at 900 ms.
    auto plain = timed([&] { Json v = Json::parse(text); });
    util::Result<Json> got = util::fail("");
    auto ours = timed([&] { got = util::parse_json(text, {.unique_keys = true, .max_depth = 128}); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), 300000U);
    // Loose on purpose (loaded machines): the quadratic reader took seconds here, a plain parse milliseconds.
    EXPECT_LT(ours, plain * 10 + std::chrono::milliseconds(500));
}

TEST(JsonParse, DeepNestingWithoutALimitStillParses) {
    // Code that recurses once per level, while parsing or while freeing the value, could run out
    // of stack here.
    auto got = util::parse_json(nest(100000, ""));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_array());
    EXPECT_FALSE(util::parse_json(nest(100000, ""), {.max_depth = 128}));
}

// A streamed list: its items reach the taker in order and are not kept; everything else, "files" lists nested
// deeper or of another type included, is the value a plain parse gives. The rules hold inside the items too.
TEST(JsonParse, AStreamedListIsHandedOverItemByItem) {
    struct Case {
        std::string text;
        std::vector<std::string> taken;  // each item as the plain parse writes it
        std::string kept;                // the value with the streamed list emptied
    };
    const Case cases[] = {
        {R"({"files":[{"p":"a"},2,"x",[1,[2]],null],"v":1})",
         {R"({"p":"a"})", "2", R"("x")", "[1,[2]]", "null"},
         R"({"files":[],"v":1})"},
        {R"({"v":{"files":[1,2]},"files":[]})", {}, R"({"files":[],"v":{"files":[1,2]}})"},
        {R"({"files":{"a":[1]}})", {}, R"({"files":{"a":[1]}})"},
        {R"({"files":"no list"})", {}, R"({"files":"no list"})"},
        {R"([{"files":[1]}])", {}, R"([{"files":[1]}])"},
        {R"({"other":[1,2],"files":[[],{}]})", {"[]", "{}"}, R"({"files":[],"other":[1,2]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> taken;
        auto got = util::parse_json(c.text, {.unique_keys = true, .max_depth = std::nullopt},
                                    util::JsonStream{"files", [&](Json&& item) { taken.push_back(item.dump()); }});
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(taken, c.taken);
        // The expected text is parsed and dumped too, so its spacing and member order do not
        // matter.
        EXPECT_EQ(got->dump(), Json::parse(c.kept).dump());
    }
    // Depth counts from the outermost value, not from the item: the 1 in {"files":[[[1]]]} lies
    // inside one object and three arrays, four levels against a limit of 3.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"files":[{"k":1,"k":2}]})", "duplicate field `k`"},
        {R"({"files":[],"files":[]})", "duplicate field `files`"},
        {R"({"files":[[[1]]]})", "nested more than 3 levels deep"},
    };
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(text);
        auto got = util::parse_json(text, {.unique_keys = true, .max_depth = 3},
                                    util::JsonStream{"files", [](Json&& /*item*/) {}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), message);
    }
}

}  // namespace
