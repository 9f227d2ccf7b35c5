// load, save and set_textures through the command driver, against a clone in a temporary data folder; two
// overlapping set_textures calls through the dispatcher in this process.
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/recording_handle.hpp"
#include "game_config/hook_files.hpp"
#include "lib/registry.hpp"
#include "support/clone_home.hpp"
#include "support/fake_gateway.hpp"
#include "support/hostile_files.hpp"
#include "support/launcher_home.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// A launcher of its own, optionally with a clone; `load` answers its record.
class Launcher : public testing_support::LauncherHome {
public:
    using LauncherHome::LauncherHome;

    // `EXPECT_EQ` is used because the `ASSERT_` macros work only in functions returning void.
    // After a non-zero status the failure is recorded with the error output, and the parse below
    // still runs.
    [[nodiscard]] util::Json load() const {
        auto r = invoke("load");
        EXPECT_EQ(r.status, 0) << r.err;
        return util::Json::parse(r.out);
    }
};

// Saves a full set of settings, compares each file written with its exact text, then loads them
// back. In Config.ini only FullScreen, Width and Height may change. The comment, FileName,
// Language, the blank line and the CRLF endings must come through untouched, and the indented `
// FullScreen=TRUE` is rewritten without its indent.
TEST(SaveLoad, RoundTripsAndEditsOnlyTheThreeKeysOfAnExistingCrlfConfig) {
    Launcher l(true);
    const std::string config =
        "; keep me\r\nFileName=.\\game\\OrvaneMP.vmo\r\n  FullScreen=TRUE\r\nWidth=1920\r\n"
        "Height=1080\r\nLanguage=en\r\n\r\n";
    write_file(l.game() / "Config.ini", config);
    // Apart from `hd_textures` and `instant_queue`, these values differ from the defaults that
    // load gives without files, so a value lost between save and load shows up. The spaces around
    // the host are there to test trimming.
    const std::string settings =
        R"({"host":" 127.0.0.1 ","room":"ROOM7","queue":6,"fullscreen":false,"width":1024,"height":768,)"
        R"("hd_textures":false,"gamescope":true,"gamescope_args":"-W 1024 -H 768","skip_menu":true,)"
        R"("instant_queue":false,"proton":true,"gamepad":true})";
    auto r = l.invoke("save", R"({"settings":)" + settings + "}");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");

    // The whole text is compared instead of the three keys, so a lost line, a changed line ending
    // or a reordered key fails too.
    EXPECT_EQ(read_file(l.game() / "Config.ini"),
              "; keep me\r\nFileName=.\\game\\OrvaneMP.vmo\r\nFullScreen=FALSE\r\nWidth=1024\r\nHeight=768\r\n"
              "Language=en\r\n\r\n");
    // Here the file is new, so save writes it whole, with LF endings and a blank line between the
    // sections. AResolvedNameIsWhatLoadReadsBack covers sections added to a file that already
    // exists.
    EXPECT_EQ(read_file(l.game() / "BuildingBlocks" / "arena_link.ini"),
              "[server]\nhost = 127.0.0.1\n\n[room]\ncode = ROOM7\nqueue = 6\n");
    // Mode 0600 exactly: the mask keeps the nine permission bits, and any group or other bit makes
    // the comparison fail. The same file can hold a `ticket` line, as a later test shows.
    EXPECT_EQ(fs::status(l.game() / "BuildingBlocks" / "arena_link.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(l.game() / "BuildingBlocks" / "zz_gamepad.ini"), "[gamepad]\nenabled=1\n");
    // The preferences hold switches as 1 or 0 in a fixed order. Host, room, queue and the screen
    // size are absent because they live in the two ini files. Fullscreen and gamepad are written
    // both here and in the game folder.
    EXPECT_EQ(read_file(l.prefs()),
              "gamescope=1\ngamescope_args=-W 1024 -H 768\nskip_menu=1\ninstant_queue=0\n"
              "proton=1\nfullscreen=0\ngamepad=1\n");

    auto j = l.load();
    util::Json expected = util::Json::parse(settings);
    expected["host"] = "127.0.0.1";  // written trimmed
    EXPECT_EQ(j["settings"], expected);
    EXPECT_EQ(j["found"], true);
    EXPECT_EQ(j["game_dir"], l.game().string());
    EXPECT_EQ(j["native"], util::Json::parse("[2560,1440]"));
    // Each entry is 4:3, for example 1024/768 = 1440/1080 = 4/3. The list is not cut to the native
    // size: 2048x1536 is taller than the 1440 lines reported above.
    EXPECT_EQ(j["resolutions"], util::Json::parse("[[1024,768],[1280,960],[1440,1080],[1600,1200],[1920,1440],"
                                                  "[2048,1536]]"));
    EXPECT_EQ(j["cloned"], true);
    EXPECT_EQ(j["needs_clone"], false);
    EXPECT_EQ(j["version"], "0.2.7");
    // Member order is the record's.
    auto raw = l.invoke("load").out;
    // Matched on the unparsed output, so a reordering of the record's members fails here even if
    // the parsed values are still equal.
    EXPECT_TRUE(raw.starts_with(R"({"found":true,"game_dir":)")) << raw;
    EXPECT_NE(raw.find(R"("settings":{"host":"127.0.0.1","room":"ROOM7","queue":6,"fullscreen":false,)"),
              std::string::npos)
        << raw;
}

// A save that finds no game folder must leave the preferences alone too, although they lie outside
// that folder. Load still succeeds: it answers null for the folders, takes `proton` from the
// preferences and falls back to the default width of 1440.
TEST(SaveLoad, WithoutAGameFolder) {
    Launcher l(false);
    write_file(l.prefs(), "proton=1\n");
    auto r =
        l.invoke("save", R"({"settings":{"host":"h","room":"","queue":4,"fullscreen":true,"width":1,"height":1}})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("game folder not found"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(l.prefs()), "proton=1\n");

    auto j = l.load();
    EXPECT_EQ(j["found"], false);
    EXPECT_TRUE(j["game_dir"].is_null());
    EXPECT_TRUE(j["original_dir"].is_null());
    EXPECT_EQ(j["hd_available"], false);
    EXPECT_EQ(j["cloned"], false);
    EXPECT_EQ(j["needs_clone"], false);
    EXPECT_EQ(j["settings"]["proton"], true);
    EXPECT_EQ(j["settings"]["width"], 1440);
    EXPECT_EQ(j["resolutions"].size(), 5U);
}

// Save has to read Config.ini before it writes anything. If it wrote first, the failed save would
// leave a BuildingBlocks folder or a preferences file behind, and the two checks at the end look
// for those.
TEST(SaveLoad, UnreadableConfigStopsBeforeAnyOtherFile) {
    Launcher l(true);
    // Linux lets a folder be opened for reading but fails the read itself with EISDIR, number 21,
    // which is the error expected below.
    fs::create_directories(l.game() / "Config.ini");  // exists, but cannot be read as a file
    auto r =
        l.invoke("save", R"({"settings":{"host":"h","room":"","queue":4,"fullscreen":true,"width":1,"height":1}})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("read Config.ini: Is a directory (os error 21)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(l.game() / "BuildingBlocks"));
    EXPECT_FALSE(fs::exists(l.prefs()));
}

// Two sources disagree on fullscreen: Config.ini says TRUE, the preferences say 0, and load
// answers false. `hd_textures` follows the marker alone, as no HD pack is put in place here. The
// marker counts with a trailing newline as well as without one, the form set_textures writes.
TEST(SaveLoad, PreferencesFullscreenWinsAndMarkerGivesHd) {
    Launcher l(true);
    write_file(l.game() / "Config.ini", "FullScreen=TRUE\r\n");
    write_file(l.prefs(), "fullscreen=0\n");
    write_file(l.game() / "game" / "Textures" / ".texture-set", "hd\n");
    auto j = l.load();
    EXPECT_EQ(j["settings"]["fullscreen"], false);
    EXPECT_EQ(j["settings"]["hd_textures"], true);
}

TEST(SaveLoad, LineBreakInAValueIsRefusedAndNothingIsWritten) {
    Launcher l(true);
    write_file(l.game() / "Config.ini", "Width=800\r\n");
    // The raw string keeps `\n` as a JSON escape, so the room decodes to three lines. Written as
    // it is into arena_link.ini, it would start a `[player]` section with a `ticket` of the
    // sender's choosing. The value must therefore be refused before the first file is touched.
    auto r = l.invoke("save", R"({"settings":{"host":"h","room":"a\n[player]\nticket = x","queue":4,"fullscreen":true,)"
                              R"("width":1,"height":1}})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid room: line breaks and NUL characters are not allowed"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(l.game() / "Config.ini"), "Width=800\r\n");
    EXPECT_FALSE(fs::exists(l.game() / "BuildingBlocks"));
    EXPECT_FALSE(fs::exists(l.prefs()));
}

// One of the three files load reads from the game folder, with settings that differ from the defaults in it.
struct LoadFile {
    // Path below the game folder.
    const char* rel;
    // Also written to the file outside the game folder, so that following a link would bring these
    // values into load's answer.
    const char* text;
    // The word that starts load's log line for this file. Two rows share `settings`; the path in
    // the line tells them apart.
    const char* log_op;
    const char* save_error;  // save's rejection, or none when save does not read the file
};
// Each text must differ from the defaults in at least one setting, such as 1024x768 against
// 1440x1080 or queue 6 against 4. Otherwise the comparison with the defaults would pass even if
// load had read the file.
constexpr LoadFile kLoadFiles[] = {
    {"Config.ini", "FullScreen=FALSE\r\nWidth=1024\r\nHeight=768\r\n", "settings", "read Config.ini: "},
    {"BuildingBlocks/arena_link.ini", "[server]\nhost = 10.1.2.3\n[room]\ncode = R9\nqueue = 6\n", "settings",
     "read arena_link.ini: "},
    {"game/Textures/.texture-set", "hd", "textures", nullptr},
};

// Each file load reads from the game folder, replaced by a FIFO, a link or a huge file: load answers at once,
// finds the game, keeps the defaults and logs why; save refuses with a clear error rather than write over a file
// it could not read; the player's entry and what a link names stay as they were.
TEST(LoadHostileFiles, AnswerPromptlyKeepTheDefaultsAndLeaveTheFileAlone) {
    const std::string settings =
        R"({"settings":{"host":"127.0.0.1","room":"X","queue":4,"fullscreen":true,"width":1440,"height":1080}})";
    for (const LoadFile& f : kLoadFiles) {
        for (const testing_support::HostileCase& c : testing_support::kHostileCases) {
            const std::string what = std::string(f.rel) + " as " + c.what;
            // A new home for each pair of file and kind, so that nothing saved or logged by one
            // case can satisfy the checks of the next.
            Launcher l(true);
            const fs::path at = l.game() / f.rel;
            const fs::path outside = l.root() / "home" / "outside.txt";
            write_file(outside, f.text);
            testing_support::plant_hostile(c.kind, at, outside, f.text);
            // Taken before the first command, so the comparison at the end covers both load and
            // save.
            const std::string before = testing_support::describe_entry(at);

            // A FIFO waited on or an endless read would hold the command: the run is killed at the limit instead.
            auto r = l.invoke("load", "{}", {}, 20);
            if (r.status != 0) {
                ADD_FAILURE() << what << ": load ended with status " << r.status << ": " << r.err;
                // There may be no JSON to parse after a failed or killed run, so this case ends
                // here while the remaining ones still run.
                continue;
            }
            const util::Json j = util::Json::parse(r.out);
            EXPECT_EQ(j["found"], true) << what;
            EXPECT_EQ(j["settings"], util::Json::parse(R"({"host":"","room":"","queue":4,"fullscreen":true,)"
                                                       R"("width":1440,"height":1080,"hd_textures":false,)"
                                                       R"("gamescope":false,"gamescope_args":"","skip_menu":false,)"
                                                       R"("instant_queue":false,"proton":false,"gamepad":false})"))
                << what;
            const std::string logged =
                std::string(f.log_op) + ": file not read, defaults kept path=\"" + at.string() + "\" error=" + c.error;
            // A missing log reads as empty, so the check below fails with the name of the case.
            const std::string log = fs::exists(l.log_path()) ? read_file(l.log_path()) : "";
            EXPECT_NE(log.find(logged), std::string::npos) << what << ": " << log;

            auto saved = l.invoke("save", settings, {}, 20);
            // Save reads the two ini files and must refuse when it cannot. It does not read the
            // texture marker, so with that one replaced it succeeds and still has to leave the
            // marker as it was.
            if (f.save_error != nullptr) {
                EXPECT_EQ(saved.status, 1) << what << ": " << saved.out;
                EXPECT_NE(saved.err.find(std::string(f.save_error) + c.error), std::string::npos)
                    << what << ": " << saved.err;
            } else {
                EXPECT_EQ(saved.status, 0) << what << ": " << saved.err;
            }
            EXPECT_EQ(testing_support::describe_entry(at), before) << what;
            EXPECT_EQ(read_file(outside), f.text) << what;
        }
    }
}

// The two files load reads from the launcher's configuration folder, the preferences and the remembered install
// path, replaced the same ways: load answers at once, with the preferences' defaults and no install.
TEST(LoadHostileFiles, TheConfigurationFolderFilesToo) {
    for (const char* name : {"quellmoor-launcher.conf", "quellmoor-launcher.path"}) {
        for (const testing_support::HostileCase& c : testing_support::kHostileCases) {
            const std::string what = std::string(name) + " as " + c.what;
            Launcher l(true);
            const fs::path install = l.root() / "install";
            // The remembered path has to name a folder that really holds the program, so that a
            // null `original_dir` comes from the refused path file and not from an empty install.
            write_file(install / "OrvaneMP.exe", "MZ");
            const bool prefs = std::string_view(name).ends_with(".conf");
            // Both preferences are the reverse of their defaults, so reading the file would flip
            // the two checks on `proton` and `fullscreen`. For the path file no preferences exist,
            // and the same defaults are expected.
            const std::string text = prefs ? "proton=1\nfullscreen=0\n" : install.string();
            const fs::path at = l.prefs().parent_path() / name;
            const fs::path outside = l.root() / "home" / "outside.txt";
            write_file(outside, text);
            testing_support::plant_hostile(c.kind, at, outside, text);
            const std::string before = testing_support::describe_entry(at);

            auto r = l.invoke("load", "{}", {}, 20);
            if (r.status != 0) {
                ADD_FAILURE() << what << ": load ended with status " << r.status << ": " << r.err;
                continue;
            }
            const util::Json j = util::Json::parse(r.out);
            EXPECT_EQ(j["found"], true) << what;
            EXPECT_EQ(j["settings"]["proton"], false) << what;
            EXPECT_EQ(j["settings"]["fullscreen"], true) << what;
            EXPECT_TRUE(j["original_dir"].is_null()) << what << ": " << j["original_dir"];
            // A log line is checked for the preferences only; for the path file the null
            // `original_dir` above is the evidence.
            if (prefs) {
                const std::string logged =
                    "prefs: file not read, defaults kept path=\"" + at.string() + "\" error=" + c.error;
                const std::string log = fs::exists(l.log_path()) ? read_file(l.log_path()) : "";
                EXPECT_NE(log.find(logged), std::string::npos) << what << ": " << log;
            }
            EXPECT_EQ(testing_support::describe_entry(at), before) << what;
            EXPECT_EQ(read_file(outside), text) << what;
        }
    }
}

TEST(SaveLoad, AResolvedNameIsWhatLoadReadsBack) {
    if (game_config::system_resolve("localhost", 80).empty()) GTEST_SKIP() << "no resolver for localhost here";
    Launcher l(true);
    write_file(l.game() / "BuildingBlocks" / "arena_link.ini", "[player]\nticket = from-last-play\n");
    auto r = l.invoke("save", R"({"settings":{"host":"localhost","room":"","queue":4,"fullscreen":true,)"
                              R"("width":1440,"height":1080}})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(l.game() / "BuildingBlocks" / "arena_link.ini"),
              "[player]\nticket = from-last-play\n[server]\nhost = 127.0.0.1\n[room]\ncode = \nqueue = 4\n");
    EXPECT_EQ(l.load()["settings"]["host"], "127.0.0.1");
}

TEST(SaveLoadingImage, ThroughTheDriver) {
    Launcher l(true);
    // A 1x1 RGB PNG holding one red pixel.
    const std::string png =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";
    auto r = l.invoke("save_loading_image", util::dump(util::Json{{"data", png}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    std::string bmp = read_file(l.game() / "BuildingBlocks" / "zz_loading.bmp");
    // 14 bytes of file header, 40 of info header and one row: a 24-bit pixel takes 3 bytes, padded
    // to 4, which makes 58.
    ASSERT_EQ(bmp.size(), 58U);
    // BMP stores blue, green, red, so red is 00 00 ff, followed by the padding byte. The length is
    // passed because the bytes include NULs, at which a plain literal would end.
    EXPECT_EQ(bmp.substr(54), std::string("\x00\x00\xff\x00", 4));

    r = l.invoke("save_loading_image", R"({"data":""})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unexpected end of PNG data"), std::string::npos) << r.err;
}

TEST(SetTextures, SwitchesAndRefusesWithoutThePack) {
    Launcher l(true);
    const std::string missing = "HD texture pack isn't installed \u2014 run \"Check for updates\" to download it.";
    // Without the pack, switching back to the original set is refused as well, with the same text.
    for (const char* hd : {"true", "false"}) {
        auto r = l.invoke("set_textures", std::string(R"({"hd":)") + hd + "}");
        EXPECT_EQ(r.status, 1);
        // The rejection is this text, byte for byte, and nothing else.
        EXPECT_EQ(r.err, missing + "\n");
    }
    fs::path g = l.game() / "game";
    write_file(g / "Textures" / "tex_a.dds", "orig-a");
    write_file(g / "Textures.original" / "tex_a.dds", "orig-a");
    write_file(g / "Textures.hd" / "tex_a.dds", "hd-a");
    // A file found only in the HD set; the switch must not bring it into the active folder.
    write_file(g / "Textures.hd" / "tex_font_main.dds", "hd-font");
    auto r = l.invoke("set_textures", R"({"hd":true})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(read_file(g / "Textures" / "tex_a.dds"), "hd-a");
    EXPECT_FALSE(fs::exists(g / "Textures" / "tex_font_main.dds"));
    EXPECT_EQ(read_file(g / "Textures" / ".texture-set"), "hd");
    auto j = l.load();
    EXPECT_EQ(j["hd_available"], true);
    EXPECT_EQ(j["settings"]["hd_textures"], true);

    r = l.invoke("set_textures", R"({"hd":false})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(g / "Textures" / "tex_a.dds"), "orig-a");
    EXPECT_EQ(read_file(g / "Textures" / ".texture-set"), "original");
}

// Two quick clicks of the HD switch: the second call comes while the first is still copying the HD set. It waits
// for the first, then copies the original set back, so the set of the last call is the active one and `load`
// reports it.
TEST(SetTextures, AnOverlappingSecondCallWaitsAndItsSetStays) {
    content_testing::CloneHome home;
    const fs::path g = home.game() / "game";
    // Enough files that the first copy is still running when the second call goes out.
    constexpr int kFiles = 2000;
    auto name = [](int i) { return "tex_" + std::to_string(i) + ".dds"; };
    // Each file's text carries its set and its number, so a leftover from the wrong set or a copy
    // under the wrong name can be told apart.
    for (int i = 0; i < kFiles; ++i) {
        write_file(g / "Textures.original" / name(i), "orig-" + std::to_string(i));
        write_file(g / "Textures.hd" / name(i), "hd-" + std::to_string(i));
        write_file(g / "Textures" / name(i), "orig-" + std::to_string(i));
    }
    write_file(g / "Textures" / ".texture-set", "original");

    // The first file moved into place (the marker saying that a switch is under way) tells that the first call is
    // copying.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch must be in place before the first call goes out, or the move could happen unseen
    // and the poll would run into its limit.
    ASSERT_GE(::inotify_add_watch(watch, (g / "Textures").c_str(), IN_MOVED_TO), 0);

    app::RecordingHandle handle;
    std::vector<std::pair<bool, lib::Answer>> answers;
    // Each reply keeps its own `hd` by value, so the answers can be matched to their calls. The
    // vector has no lock, so this relies on the replies running on this thread.
    auto reply = [&](bool hd) { return [&answers, hd](lib::Answer a) { answers.emplace_back(hd, std::move(a)); }; };
    lib::dispatch("set_textures", util::Json{{"hd", true}}, handle, reply(true));
    pollfd p{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the first call never copied a file";
    ::close(watch);
    // If the first call had already finished, the marker would read `hd` and the second would
    // overlap nothing. The test stops here instead of passing without having tested the wait.
    ASSERT_EQ(read_file(g / "Textures" / ".texture-set"), "switching") << "the first call ended before the second";
    lib::dispatch("set_textures", util::Json{{"hd", false}}, handle, reply(false));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        // The iteration does not block, and the thread sleeps 1 ms when there was nothing to run.
        // A call that never answers thus ends at the deadline instead of hanging the test.
        if (g_main_context_iteration(nullptr, FALSE) == FALSE) g_usleep(1000);
    }
    ASSERT_EQ(answers.size(), 2U) << "a call never answered";
    for (const auto& [hd, a] : answers) {
        EXPECT_TRUE(a.resolved) << hd << ": " << a.text;
        EXPECT_EQ(a.text, "null") << hd;
    }
    EXPECT_EQ(answers[0].first, true) << "answered in the order called";

    EXPECT_EQ(read_file(g / "Textures" / ".texture-set"), "original");
    // Counted in one number, so that a failed switch gives one message instead of up to 2000.
    int hd_left = 0;
    for (int i = 0; i < kFiles; ++i)
        hd_left += read_file(g / "Textures" / name(i)) != "orig-" + std::to_string(i) ? 1 : 0;
    EXPECT_EQ(hd_left, 0) << "files of the HD set left in the active folder";
    const lib::Answer loaded = testing_support::run_command("load", util::Json::object());
    ASSERT_TRUE(loaded.resolved) << loaded.text;
    const util::Json j = util::Json::parse(loaded.text);
    EXPECT_EQ(j["settings"]["hd_textures"], false) << j;
    EXPECT_EQ(j["hd_available"], true) << j;
}

// The missing game folder is reported first, not the missing texture pack.
TEST(SetTextures, NoGameFolder) {
    Launcher l(false);
    auto r = l.invoke("set_textures", R"({"hd":true})");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("game folder not found"), std::string::npos) << r.err;
}

}  // namespace
