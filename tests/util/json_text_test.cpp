// Lossy UTF-8, safe serialisation, the log notation, the UTF-8 decoder and the trim helpers.
#include <gtest/gtest.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace {

const std::string kRepl = "\xef\xbf\xbd";

TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubpart) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9"},
        {"\xff", kRepl},
        {"a\xc3", "a" + kRepl},
        {"\xe2\x82", kRepl},  // truncated sequence: one replacement
        {"\xe2\x82x", kRepl + "x"},
        {"\xed\xa0\x80", kRepl + kRepl + kRepl},              // a surrogate is three bad bytes
        {"\xc0\xaf", kRepl + kRepl},                          // overlong
        {"\xf4\x90\x80\x80", kRepl + kRepl + kRepl + kRepl},  // beyond U+10FFFF
        {"\xf0\x9f\x98", kRepl},
        {"\x80\x80", kRepl + kRepl},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(util::lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(LossyUtf8, PathsAndDumpsNeverCarryInvalidBytes) {
    EXPECT_EQ(util::path_text(std::filesystem::path("/g/bad\xffname")), "/g/bad" + kRepl + "name");
    util::Json j = {{"k", std::string("x\xfey")}};
    EXPECT_EQ(util::dump(j), "{\"k\":\"x" + kRepl + "y\"}");
    util::OJson o = {{"z", 1}, {"a", std::string("\xc3")}};
    EXPECT_EQ(util::dump(o), "{\"z\":1,\"a\":\"" + kRepl + "\"}");
    EXPECT_EQ(util::dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": \"" + kRepl + "\"\n}");
}

TEST(LogNotation, QuotedTextListsAndOptionals) {
    struct Case {
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {util::debug_str("plain"), "\"plain\""},
        {util::debug_str(""), "\"\""},
        {util::debug_str(R"(say "hi" C:\x)"), R"("say \"hi\" C:\\x")"},
        {util::debug_str("a\nb\tc\rd"), R"("a\nb\tc\rd")"},
        {util::debug_str(std::string("nul\0esc\x1b del\x7f", 13)), R"("nul\0esc\u{1b} del\u{7f}")"},
        {util::debug_str("it's \xc3\xa9"), "\"it's \xc3\xa9\""},
        {util::debug_str("bad\xff"), "\"bad" + kRepl + "\""},
        {util::debug_path("/home/u/game"), R"("/home/u/game")"},
        {util::debug_opt_path(std::nullopt), "None"},
        {util::debug_opt_path(std::filesystem::path("/a b")), R"(Some("/a b"))"},
        {util::debug_list({}), "[]"},
        {util::debug_list({"a"}), R"(["a"])"},
        {util::debug_list({"a", "b\"c", ""}), R"(["a", "b\"c", ""])"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AsciiHelpers, CaseAndTrim) {
    EXPECT_EQ(util::ascii_lower("AbC\xc3\x89-Z"), "abc\xc3\x89-z");
    EXPECT_TRUE(util::iequals_ascii("FullScreen", "fullscreen"));
    EXPECT_FALSE(util::iequals_ascii("\xc3\x89", "\xc3\xa9"));
    EXPECT_FALSE(util::iequals_ascii("ab", "abc"));
    EXPECT_EQ(util::trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(util::trim("   "), "");
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  x  ", "x"},
        {"\t\r\n\v\fx\x0b", "x"},
        {"\xc2\xa0x\xc2\xa0", "x"},              // no-break space
        {"\xe3\x80\x80x y\xe2\x80\x83", "x y"},  // ideographic space, em space
        {"\xc2\x85x\xe2\x80\xa8", "x"},          // next line, line separator
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // zero-width space is not white space
        {"\xc3\xa9 ", "\xc3\xa9"},
        {"\xff ", "\xff"},
        {"", ""},
        {" \xc2\xa0 ", ""},
        {" \t\xE3\x80\x80x y\xC2\x85\n", "x y"},
        {"\xe1\x9a\x80x\xe2\x80\x8a", "x"},                  // ogham space mark, hair space
        {"\xe2\x80\xafx\xe2\x81\x9f", "x"},                  // narrow no-break space, medium mathematical space
        {"\xe2\x80\xa9x\xe2\x80\x80", "x"},                  // paragraph separator, en quad
        {"\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},  // overlong blanks are not UTF-8
        {"x\xe3\x80", "x\xe3\x80"},                          // a truncated sequence stops the trim
        // The edges of the white-space ranges: backspace and shift out lie outside tab..carriage return, U+1FFF
        // and U+200B outside en quad..hair space.
        {"\x08x\x0e", "\x08x\x0e"},
        {"\x09x\x0d", "x"},
        {"\xe1\xbf\xbfx", "\xe1\xbf\xbfx"},
    };
    for (const Case& c : cases) EXPECT_EQ(util::trim_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8At, CodePointAndLengthOrZeroForInvalidBytes) {
    struct Case {
        std::string in;
        char32_t code;
        std::size_t len;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xc3\xa9", 0xE9, 2},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"\xc0\xa0", 0, 0},          // overlong
        {"\xe0\x80\xa0", 0, 0},      // overlong
        {"\xed\xa0\x80", 0, 0},      // surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xe2\x82", 0, 0},          // truncated
        {"\x80", 0, 0},              // lone continuation byte
        {"\xff", 0, 0},
        // Each edge of a rule, taken exactly and one past.
        {"\x7f", 0x7F, 1},
        {"\xc2\x80", 0x80, 2},  // the smallest two-byte form
        {"\xc1\xbf", 0, 0},     // its overlong neighbour
        {"\xdf\xbf", 0x7FF, 2},
        {"\xe0\xa0\x80", 0x800, 3},        // the smallest three-byte form
        {"\xe0\x9f\xbf", 0, 0},            // overlong by one
        {"\xed\x9f\xbf", 0xD7FF, 3},       // the last code point before the surrogates
        {"\xed\xbf\xbf", 0, 0},            // the last surrogate
        {"\xee\x80\x80", 0xE000, 3},       // the first code point after them
        {"\xf0\x90\x80\x80", 0x10000, 4},  // the smallest four-byte form
        {"\xf0\x8f\xbf\xbf", 0, 0},        // overlong by one
        {"\xf5\x80\x80\x80", 0, 0},        // no lead byte past F4
        {"\xc2\x7f", 0, 0},                // a follower below the continuation range
        {"\xc2\xc0", 0, 0},                // and one above it
    };
    for (const Case& c : cases) {
        util::Utf8Char ch = util::utf8_at(c.in, 0);
        EXPECT_EQ(ch.len, c.len) << testing::PrintToString(c.in);
        if (c.len != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(ch.code), static_cast<std::uint32_t>(c.code))
                << testing::PrintToString(c.in);
        }
    }
}

}  // namespace
