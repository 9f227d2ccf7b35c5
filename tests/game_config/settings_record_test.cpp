// The settings record: its object and array forms, the written form, and the rebuild from the game's files.
#include <gtest/gtest.h>

#include "game_config/settings.hpp"
#include "support/temp_dir.hpp"

namespace {

using game_config::Settings;
using testing_support::TempDir;
using testing_support::write_file;

// Serves both as input and as the exact written text, so the key order and the lack of blanks
// matter. Each value differs from its default, so a field that is dropped on reading or writing
// shows up. It must be kept in step with full().
const char* const kFull =
    R"({"host":"h","room":"r","queue":2,"fullscreen":false,"width":800,"height":600,"hd_textures":true,)"
    R"("gamescope":true,"gamescope_args":"-f","skip_menu":true,"instant_queue":true,"proton":true,"gamepad":true})";

// The record that kFull and the thirteen-element array both describe. A field added to Settings
// needs a value here that is not its default, or its loss would go unnoticed.
Settings full() {
    Settings s;
    s.host = "h";
    s.room = "r";
    s.queue = 2;
    s.fullscreen = false;
    s.width = 800;
    s.height = 600;
    s.hd_textures = true;
    s.gamescope = true;
    s.gamescope_args = "-f";
    s.skip_menu = true;
    s.instant_queue = true;
    s.proton = true;
    s.gamepad = true;
    return s;
}

// Fills the six fields that have to be present in either form and leaves the other seven at their
// defaults. The width is a parameter so that cases can try 0 and the largest value.
Settings base(std::uint32_t width = 1) {
    Settings s;
    s.host = "a";
    s.room = "b";
    s.queue = 3;
    s.fullscreen = true;
    s.width = width;
    s.height = 2;
    return s;
}

TEST(SettingsJson, ObjectAndArrayFormsRead) {
    struct Case {
        const char* json;
        Settings want;
    };
    // Keys may come in a different order, and unknown ones are passed over whatever they hold:
    // "Host" with a number is not taken for "host", so its type does not matter. Numbers reach
    // from 0 to 4294967295, the top of 32 bits. In the array form the position alone picks the
    // field, and the elements after the sixth may be left out.
    const Case cases[] = {
        {kFull, full()},
        {R"({"host":"a","room":"b","queue":3,"fullscreen":true,"width":1,"height":2})", base()},
        {R"({"host":"a","room":"b","queue":3,"fullscreen":true,"width":0,"height":2,"server":{"x":1},"Host":5})",
         base(0)},
        {R"({"gamepad":false,"host":"a","room":"b","queue":3,"fullscreen":true,"width":4294967295,"height":2})",
         base(4294967295U)},
        {R"(["h","r",2,false,800,600,true,true,"-f",true,true,true,true])", full()},
        {R"(["a","b",3,true,1,2])", base()},
    };
    for (const Case& c : cases) {
        auto r = game_config::settings_from_json(util::Json::parse(c.json));
        // Stops the test on a failure, since the next line reads the value.
        ASSERT_TRUE(r) << c.json << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.json;
    }
    // Seven elements: the seventh field is read, the rest keep their defaults.
    auto seven = game_config::settings_from_json(util::Json::parse(R"(["a","b",3,true,1,2,true])"));
    ASSERT_TRUE(seven);
    EXPECT_TRUE(seven->hd_textures);
    EXPECT_FALSE(seven->gamescope);
}

TEST(SettingsJson, RefusalsCarryTheReadersMessage) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Where two fields are missing, the first in declaration order is named: without host and
    // width the text speaks of host. A whole number out of range, such as -1 or 4294967296, is an
    // invalid value, while 2.5 or "4" is an invalid type, so text is not turned into a number. An
    // array needs at least six elements and at most thirteen; with fourteen, the first thirteen
    // are read before the extra one is refused. A top-level value that is neither object nor array
    // is refused by its own type.
    const Case cases[] = {
        {R"({"host":"a","room":"b","fullscreen":true,"width":1,"height":2})", "missing field `queue`"},
        {R"({"room":"b","queue":3,"fullscreen":true,"height":2})", "missing field `host`"},
        {R"({})", "missing field `host`"},
        {R"({"host":"a","room":"b","queue":-1,"fullscreen":true,"width":1,"height":2})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"host":"a","room":"b","queue":"4","fullscreen":true,"width":1,"height":2})",
         R"(invalid type: string "4", expected u32)"},
        {R"({"host":"a","room":"b","queue":4294967296,"fullscreen":true,"width":1,"height":2})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"host":"a","room":"b","queue":2.5,"fullscreen":true,"width":1,"height":2})",
         "invalid type: floating point `2.5`, expected u32"},
        {R"({"host":"a","room":"b","queue":3,"fullscreen":"yes","width":1,"height":2})",
         R"(invalid type: string "yes", expected a boolean)"},
        {R"({"host":null,"room":"b","queue":3,"fullscreen":true,"width":1,"height":2})",
         "invalid type: null, expected a string"},
        {R"({"host":"a","room":"b","queue":3,"fullscreen":true,"width":1,"height":2,"gamescope_args":7})",
         "invalid type: integer `7`, expected a string"},
        // A bad optional field fails even though the required ones are all there.
        {R"({"host":"a","room":"b","queue":3,"fullscreen":true,"width":1,"height":2,"proton":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"(["a","b",3,true,1])", "invalid length 5, expected struct Settings with 13 elements"},
        {R"([])", "invalid length 0, expected struct Settings with 13 elements"},
        {R"(["a","b",3,true,1,2,false,false,"",false,false,false,false,false])",
         "invalid length 14, expected fewer elements in array"},
        // Elements are typed before the length is judged.
        {R"(["a",2,3,true,1,2,false,false,"",false,false,false,false,false])",
         "invalid type: integer `2`, expected a string"},
        {R"([1,"b",3])", "invalid type: integer `1`, expected a string"},
        {R"("settings")", R"(invalid type: string "settings", expected struct Settings)"},
        {R"(null)", "invalid type: null, expected struct Settings"},
        {R"(7)", "invalid type: integer `7`, expected struct Settings"},
        {R"(true)", "invalid type: boolean `true`, expected struct Settings"},
    };
    for (const Case& c : cases) {
        auto r = game_config::settings_from_json(util::Json::parse(c.json));
        // The message exists only on a refusal, so an accepted record has to end the test here.
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error(), c.message) << c.json;
    }
}

// The first half pins the defaults themselves, among them queue 4, fullscreen on and 1440 x 1080,
// and shows that they are written out and not left away. The second half sends a record with no
// default value in it through writing and reading, so the two directions are checked against each
// other.
TEST(SettingsJson, WrittenInDeclarationOrderAndReadBack) {
    util::OJson j = Settings{};
    EXPECT_EQ(util::dump(j),
              R"({"host":"","room":"","queue":4,"fullscreen":true,"width":1440,"height":1080,"hd_textures":false,)"
              R"("gamescope":false,"gamescope_args":"","skip_menu":false,"instant_queue":false,"proton":false,)"
              R"("gamepad":false})");
    util::OJson f = full();
    EXPECT_EQ(util::dump(f), kFull);
    auto back = game_config::settings_from_json(util::Json::parse(util::dump(f)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full());
}

// One pair of file contents and the record they should give. The function gets a default record
// and changes just the fields the files should alter, so an empty one means that the files change
// nothing.
struct FileCase {
    const char* what;
    const char* config_ini;  // nullptr: no file
    const char* arena_ini;   // nullptr: no file
    std::function<void(Settings&)> expect;
};

TEST(ReadSettings, RebuildsFromConfigIniAndArenaLinkIni) {
    // In Config.ini the key must match in case and touch its equals sign, with blanks allowed
    // around the line and the value. A FullScreen value other than true in either case turns it
    // off, while a bad number leaves what was there before: 800, 1024, oops ends at 1024. In
    // arena_link.ini, sections and keys match in either case, blanks may surround the equals sign
    // but not the section name, and a key counts only in its own section. An invalid byte spoils
    // just its line in the first file, but the whole of the second.
    const FileCase cases[] = {
        {"no files: the defaults", nullptr, nullptr, [](Settings&) {}},
        {"FullScreen TRUE", "FullScreen=TRUE\r\n", nullptr, [](Settings& s) { s.fullscreen = true; }},
        {"FullScreen 1 is false", "FullScreen=1\r\n", nullptr, [](Settings& s) { s.fullscreen = false; }},
        {"FullScreen false", "[Display]\nFullScreen = false \n", nullptr,
         [](Settings& s) {
             s.fullscreen = true; /* "FullScreen " is not "FullScreen=" */
         }},
        {"FullScreen=false", "  FullScreen=false  \n", nullptr, [](Settings& s) { s.fullscreen = false; }},
        {"lower-case key is not read", "fullscreen=false\nwidth=800\n", nullptr, [](Settings&) {}},
        {"Width with blanks", "Width=  1920  \r\nHeight=\t1200\r\n", nullptr,
         [](Settings& s) {
             // Blanks and a tab before the numbers, and the carriage returns after them, are
             // trimmed before the digits are read.
             s.width = 1920;
             s.height = 1200;
         }},
        {"Width +800", "Width=+800\n", nullptr, [](Settings& s) { s.width = 800; }},
        {"Width -5 and too large", "Width=-5\nHeight=4294967296\n", nullptr, [](Settings&) {}},
        {"Width largest", "Width=4294967295\nHeight=0\n", nullptr,
         [](Settings& s) {
             // The largest value that fits in 32 bits is taken, and so is zero. One more,
             // 4294967296, is refused in the case above and leaves the default height of 1080.
             s.width = 4294967295U;
             s.height = 0;
         }},
        {"Width not a number", "Width=12px\nHeight=\nWidth=+\n", nullptr, [](Settings&) {}},
        {"later line wins", "Width=800\nWidth=1024\nWidth=oops\n", nullptr, [](Settings& s) { s.width = 1024; }},
        {"no-break spaces trimmed",
         "\xc2\xa0Width=\xc2\xa0"
         "640\xe3\x80\x80\n",
         nullptr, [](Settings& s) { s.width = 640; }},
        {"invalid bytes on another line", "junk\xff\nHeight=900\n", nullptr, [](Settings& s) { s.height = 900; }},
        {"arena sections", nullptr, "[server]\nhost = 10.0.0.5:7777\n[room]\ncode=abc\nqueue=2\n",
         [](Settings& s) {
             // The host is kept as plain text, so the port after the colon stays part of it.
             s.host = "10.0.0.5:7777";
             s.room = "abc";
             s.queue = 2;
         }},
        {"capital section and key", nullptr, "[ROOM]\r\nCODE = abc\r\n", [](Settings& s) { s.room = "abc"; }},
        {"blanks inside the brackets", nullptr, "[ room ]\ncode=abc\n", [](Settings&) {}},
        {"queue not a number", nullptr, "[room]\nqueue=four\nqueue=\n", [](Settings&) {}},
        {"key before any section", nullptr, "host=early\ncode=x\n[server]\n", [](Settings&) {}},
        {"value split at the first =", nullptr, "[server]\nhost=a=b\n", [](Settings& s) { s.host = "a=b"; }},
        {"keys of other sections", nullptr, "[server]\ncode=x\n[room]\nhost=y\n[ticket]\nvalue=t\n", [](Settings&) {}},
        {"lines without =", nullptr, "[server]\nhost\n;comment\n", [](Settings&) {}},
        {"empty host value", nullptr, "[server]\nhost=a\nhost=\n", [](Settings& s) { s.host = ""; }},
        {"arena file not UTF-8 is skipped whole", nullptr, "[server]\nhost=a\n[room]\ncode=\xff\n", [](Settings&) {}},
        {"both files", "Width=1280\nHeight=720\nFullScreen=false\n", "[server]\nhost=1.2.3.4\n",
         [](Settings& s) {
             // The two files fill different fields of one record, so neither undoes the other.
             // Room and queue are named in neither and keep their defaults.
             s.width = 1280;
             s.height = 720;
             s.fullscreen = false;
             s.host = "1.2.3.4";
         }},
    };
    for (const FileCase& c : cases) {
        // A new folder for each case, so that a file from an earlier one cannot stand in for one
        // that should be absent.
        TempDir t;
        if (c.config_ini != nullptr) write_file(t / "Config.ini", c.config_ini);
        if (c.arena_ini != nullptr) write_file(t / "BuildingBlocks" / "arena_link.ini", c.arena_ini);
        // Starts from the same defaults as the reader, which turns the comparison into a check of
        // every field, including those the case does not mention.
        Settings want;
        c.expect(want);
        EXPECT_EQ(game_config::read_settings(t.path()), want) << c.what;
    }
}

// These keys name real fields of the record, and one pair even stands in a section that is read,
// yet they must not reach the result. The launcher-side values have to come from elsewhere.
TEST(ReadSettings, OnlyGameSideFieldsComeFromTheFiles) {
    TempDir t;
    write_file(t / "Config.ini", "gamescope=true\nproton=true\nGamepad=true\n");
    write_file(t / "BuildingBlocks" / "arena_link.ini", "[room]\ngamepad=true\nhd_textures=true\n");
    EXPECT_EQ(game_config::read_settings(t.path()), Settings{});
    // Unreadable files (folders at their names) leave the defaults too.
    TempDir u;
    // A folder at the file's name exists but cannot be read as text, unlike the missing path
    // below. The reader returns a plain record and no error, so both can show only as defaults.
    std::filesystem::create_directories(u / "Config.ini");
    std::filesystem::create_directories(u / "BuildingBlocks" / "arena_link.ini");
    EXPECT_EQ(game_config::read_settings(u.path()), Settings{});
    EXPECT_EQ(game_config::read_settings("/nonexistent/game"), Settings{});
}

}  // namespace
