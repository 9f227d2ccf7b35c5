// The launch decision for the four variants, the hook values, the Wine prefix, and real starts with fake runners.
#include "launch/spawn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "support/bounded.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "util/env.hpp"

namespace {

using launch::LaunchPlan;
using launch::Probe;
using launch::SpawnRequest;
using launch::Variant;
namespace fs = std::filesystem;

// Stands in for the system that `plan_launch` asks about. The probe's functions capture `this` and
// read the fields when called, so the machine must outlive the probe, and nothing on the real disk
// or PATH is consulted.
struct FakeMachine {
    std::set<std::string> programs;
    std::map<std::string, std::string> env;
    std::optional<fs::path> recorded;
    std::optional<fs::path> proton;
    std::vector<fs::path> made;

    Probe probe() {
        Probe p;
        p.on_path = [this](const std::string& prog) { return programs.contains(prog); };
        p.env = [this](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            // Unset and set-but-empty are kept apart: an absent name gives nothing, while a name
            // stored with "" gives an empty string. The case with an empty WAYLAND_DISPLAY depends
            // on this.
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        p.recorded_prefix = [this] { return recorded; };
        p.proton_path = [this](const fs::path&) { return proton; };
        // Folders are just noted down, so planning a prefix below a made-up HOME creates nothing.
        p.make_dir = [this](const fs::path& d) { made.push_back(d); };
        return p;
    }
};

// Flattens the arguments for comparison with one string. An empty argument in the middle would
// show as a double space, but an argument that holds a space looks like two, so the tables use
// paths without spaces.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Keeps the order in which the plan holds its variables, so the expected texts fix that order as
// well as the values.
std::string env_text(const LaunchPlan& p) {
    std::string s;
    for (const auto& [k, v] : p.env) {
        if (!s.empty()) s += " ";
        s.append(k).append("=").append(v);
    }
    return s;
}

// The folder has no drive_c part, so a Wine prefix shows up in a plan only when a case supplies
// one.
SpawnRequest base() {
    SpawnRequest r;
    r.game_dir = "/games/orv";
    r.exe = "/games/orv/OrvaneMP.exe";
    r.width = 1920;
    r.height = 1080;
    return r;
}

TEST(LaunchPlan, FourVariantsAndTheirFailures) {
    struct Case {
        const char* name;
        // Changes the base request and an empty machine in place, so each row states just what
        // differs from plain wine.
        std::function<void(SpawnRequest&, FakeMachine&)> setup;
        const char* argv;  // or the failure text when `fails`
        const char* env;
        bool fails = false;
        // True for wine and umu-run started as they are, false for the rows that go through
        // `setsid gamescope`. It is the flag by which the session follower's runners differ.
        bool direct = true;
    };
    const Case cases[] = {
        {"plain wine", [](SpawnRequest&, FakeMachine&) {}, "wine /games/orv/OrvaneMP.exe",
         "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0 ORVANE_FULLSCREEN=0"},
        {"wine full screen with auto login", [](SpawnRequest& r, FakeMachine&) { r.fullscreen = r.auto_login = true; },
         "wine /games/orv/OrvaneMP.exe", "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=1 ORVANE_FULLSCREEN=1"},
        {"skip menus wins over auto login", [](SpawnRequest& r, FakeMachine&) { r.skip_menus = r.auto_login = true; },
         "wine /games/orv/OrvaneMP.exe", "ORVANE_SKIP_MENUS=1 ORVANE_AUTO_LOGIN=0 ORVANE_FULLSCREEN=0"},
        {"wine prefix from drive_c",
         [](SpawnRequest& r, FakeMachine& m) {
             // The folder name matches in any letter case, and the prefix is what stands before
             // it. It wins over the recorded prefix, which is set here to show that it is not
             // used.
             r.game_dir = "/data/prefix/Drive_C/Games/Orv";
             m.recorded = "/elsewhere";
         },
         "wine /games/orv/OrvaneMP.exe",
         "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0 ORVANE_FULLSCREEN=0 WINEPREFIX=/data/prefix"},
        {"recorded prefix", [](SpawnRequest&, FakeMachine& m) { m.recorded = "/pfx"; }, "wine /games/orv/OrvaneMP.exe",
         "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0 ORVANE_FULLSCREEN=0 WINEPREFIX=/pfx"},
        {"gamescope missing", [](SpawnRequest& r, FakeMachine&) { r.gamescope = true; },
         "Gamescope is enabled but isn't installed (not on PATH).", "", true},
        {"gamescope wine, small size floors to 640x480",
         [](SpawnRequest& r, FakeMachine& m) {
             // Each side is raised on its own: 320x200 becomes 640x480 here, while the Proton case
             // below turns 100x1080 into 640x1080.
             r.gamescope = true;
             r.width = 320;
             r.height = 200;
             m.programs = {"gamescope"};
         },
         "setsid gamescope -w 640 -h 480 -S fit -b -- wine /games/orv/OrvaneMP.exe",
         "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0", false, false},
        {"gamescope args split at white space, blank setting falls through",
         [](SpawnRequest& r, FakeMachine& m) {
             r.gamescope = true;
             r.fullscreen = true;
             // A setting of blanks counts as unset, so the variable's arguments are used. They
             // replace the size and scaling options, but `-f` for full screen is still added after
             // them. The double space in the variable must not produce an empty argument.
             r.gamescope_args = "   ";
             m.programs = {"gamescope"};
             m.env["ORVANE_GAMESCOPE_ARGS"] = "-W 2560  -H 1440";
             m.env["ORVANE_VK_ICD"] = "/icd.json";
         },
         "setsid gamescope -W 2560 -H 1440 -f -- wine /games/orv/OrvaneMP.exe",
         "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0 VK_ICD_FILENAMES=/icd.json", false, false},
        {"ORVANE_GAMESCOPE=TRUE forces gamescope",
         [](SpawnRequest& r, FakeMachine& m) {
             m.programs = {"gamescope"};
             m.env["ORVANE_GAMESCOPE"] = "TRUE";
         },
         "setsid gamescope -w 1920 -h 1080 -S fit -b -- wine /games/orv/OrvaneMP.exe",
         "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0", false, false},
        {"ORVANE_GAMESCOPE with a blank before 1 matches nothing",
         [](SpawnRequest&, FakeMachine& m) {
             m.programs = {"gamescope"};
             // The value is compared without trimming, so " 1" does not switch gamescope on even
             // though it is installed.
             m.env["ORVANE_GAMESCOPE"] = " 1";
         },
         "wine /games/orv/OrvaneMP.exe", "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0 ORVANE_FULLSCREEN=0"},
        {"ORVANE_GAMESCOPE=auto uses an installed gamescope",
         [](SpawnRequest&, FakeMachine& m) {
             m.programs = {"gamescope"};
             // Unlike a request that demands gamescope, "auto" depends on finding the program; it
             // is on PATH here, so it is used.
             m.env["ORVANE_GAMESCOPE"] = "auto";
         },
         "setsid gamescope -w 1920 -h 1080 -S fit -b -- wine /games/orv/OrvaneMP.exe",
         "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0", false, false},
        {"proton missing", [](SpawnRequest& r, FakeMachine&) { r.proton = true; },
         "Proton is enabled but umu-run isn't installed (install umu-launcher).", "", true},
        {"proton windowed ignores gamescope setting",
         [](SpawnRequest& r, FakeMachine& m) {
             // Without full screen, Proton runs umu-run directly even though gamescope is both
             // requested and installed. The recorded Wine prefix is passed over too, in favour of
             // a separate one below HOME.
             r.proton = r.gamescope = true;
             m.programs = {"umu-run", "gamescope"};
             m.env["HOME"] = "/home/u";
             m.proton = "/home/u/.steam/root/compatibilitytools.d/GE-Proton9-1";
             m.recorded = "/ignored";
         },
         "umu-run /games/orv/OrvaneMP.exe",
         "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0 GAMEID=umu-orvane "
         "WINEPREFIX=/home/u/.local/share/quellmoor-vantor/proton-pfx "
         "PROTONPATH=/home/u/.steam/root/compatibilitytools.d/GE-Proton9-1"},
        {"proton without HOME sets no prefix",
         [](SpawnRequest& r, FakeMachine& m) {
             // With no HOME there is nowhere to put the Proton prefix, so WINEPREFIX is left out
             // and the launch goes ahead.
             r.proton = true;
             m.programs = {"umu-run"};
         },
         "umu-run /games/orv/OrvaneMP.exe", "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0 GAMEID=umu-orvane"},
        {"proton full screen without gamescope is no failure",
         [](SpawnRequest& r, FakeMachine& m) {
             // Full screen would bring in gamescope if it were installed. Since it was not asked
             // for by name, its absence leads to a direct start and not to an error.
             r.proton = r.fullscreen = true;
             m.programs = {"umu-run"};
         },
         "umu-run /games/orv/OrvaneMP.exe", "ORVANE_SKIP_MENUS=0 ORVANE_AUTO_LOGIN=0 GAMEID=umu-orvane"},
        {"gamescope with proton",
         [](SpawnRequest& r, FakeMachine& m) {
             // Here the variables travel on the command line through `env`, behind gamescope's
             // `--`, and the plan's own environment stays empty. An empty WAYLAND_DISPLAY still
             // counts as set and selects the Wayland backend.
             r.proton = r.fullscreen = r.skip_menus = true;
             r.width = 100;
             m.programs = {"umu-run", "gamescope"};
             m.env["HOME"] = "/h";
             m.env["WAYLAND_DISPLAY"] = "";
             m.env["ORVANE_VK_ICD"] = "/i.json";
         },
         "setsid gamescope --backend wayland -w 640 -h 1080 -S fit -f -- env GAMEID=umu-orvane "
         "ORVANE_UNDER_GAMESCOPE=1 ORVANE_SKIP_MENUS=1 ORVANE_AUTO_LOGIN=0 "
         "WINEPREFIX=/h/.local/share/quellmoor-vantor/proton-pfx VK_ICD_FILENAMES=/i.json umu-run "
         "/games/orv/OrvaneMP.exe",
         "", false, false},
    };
    for (const Case& c : cases) {
        SpawnRequest r = base();
        FakeMachine m;
        c.setup(r, m);
        auto plan = launch::plan_launch(r, m.probe());
        // In a failing row `argv` holds the message, and `continue` skips the checks that need a
        // plan.
        if (c.fails) {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error(), c.argv) << c.name;
            continue;
        }
        ASSERT_TRUE(plan) << c.name << ": " << plan.error();
        EXPECT_EQ(joined(plan->argv), c.argv) << c.name;
        EXPECT_EQ(env_text(*plan), c.env) << c.name;
        EXPECT_EQ(plan->direct, c.direct) << c.name;
    }
}

TEST(LaunchPlan, WinePrefixOf) {
    struct Case {
        const char* in;
        // Nothing means no drive_c part was found. That differs from an empty prefix, which is the
        // right answer when a relative path starts with drive_c.
        std::optional<const char*> out;
    };
    // The whole path component has to match: drive_cx is not taken, while DRIVE_C is.
    const Case cases[] = {
        {"/home/ana/.wine/drive_c/Games/Orvanhold", "/home/ana/.wine"},
        {"/data/prefix/DRIVE_C/x", "/data/prefix"},
        {"drive_c/Games", ""},
        {"/data/drive_cx/Games", std::nullopt},
        {"/games/orv", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = launch::wine_prefix_of(c.in);
        if (!c.out) {
            EXPECT_FALSE(got) << c.in;
        } else {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(got->string(), *c.out) << c.in;
        }
    }
}

// The file keeps both views: `auto_login=1` is the request as made, while ORVANE_AUTO_LOGIN is 0
// because skipping the menus overrides it.
TEST(LaunchPlan, LastPlayFile) {
    SpawnRequest r = base();
    r.auto_login = true;
    r.skip_menus = true;
    EXPECT_EQ(launch::last_play_env_text(r),
              "exe=/games/orv/OrvaneMP.exe\nauto_login=1\nORVANE_SKIP_MENUS=1\nORVANE_AUTO_LOGIN=0\n");
}

// The line a failed runner's output ends with, as the player is told it.
TEST(LaunchPlan, LastErrorLine) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> line;
    };
    const std::string long_line(500, 'x');
    // The text with control characters is built from pieces because `\x01b` would be read as one
    // escape, b being a hex digit. Its control bytes vanish, but the tab becomes a space. Each
    // byte that is not UTF-8 turns into the three-byte replacement character. For the cut, 197
    // letters and a three-byte ellipsis make 200 bytes; after 196 letters a two-byte é would reach
    // 198, so it is dropped whole.
    const Case cases[] = {
        {"nothing", "", std::nullopt},
        {"blank lines", "\n \n\t\r\n", std::nullopt},
        {"one line", "gamescope: invalid option -- 'S'\n", "gamescope: invalid option -- 'S'"},
        {"no final line feed", "a\nwine: cannot find the game", "wine: cannot find the game"},
        {"the last of several, blank lines after it", "one\ntwo\n\n  \n", "two"},
        {"carriage returns end lines", "progress 10%\rprogress 90%\r", "progress 90%"},
        {"colour codes", "\x1b[1;31mError:\x1b[0m no display\n", "Error: no display"},
        {"control characters and DEL",
         std::string("a\x01"
                     "b\x7f"
                     "c\td\n"),
         "abc d"},
        {"bytes that are not UTF-8", "bad \xff\xfe bytes\n", "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
        {"a line of binary falls back to the one before", "umu-run: no proton\n\xff\xfe\x01\x02\n",
         "umu-run: no proton"},
        {"punctuation only falls back", "real error\n----\n", "real error"},
        {"a long line is cut", long_line + "\n", std::string(197, 'x') + "\u2026"},
        {"a cut never splits a character", std::string(196, 'x') + "\u00e9\u00e9\u00e9\n",
         std::string(196, 'x') + "\u2026"},
    };
    for (const Case& c : cases) {
        auto got = launch::last_error_line(c.output);
        EXPECT_EQ(got, c.line) << c.name;
        if (got) {
            // `size()` counts bytes, not characters, so the ellipsis takes three of the allowed
            // length.
            EXPECT_LE(got->size(), launch::kErrorLineMax) << c.name;
        }
    }
}

// A fake runner first on PATH that records argv, the hook variables and its working folder.
void write_fake(const fs::path& bin, const std::string& name, const fs::path& record) {
    // The braces send all three lines to the record through one redirection. The record's path is
    // pasted into the script unquoted, so it must hold no spaces or shell characters.
    testing_support::write_file(bin / name,
                                "#!/bin/sh\n{ echo \"argv=$*\"; echo \"cwd=$(pwd)\"; "
                                "echo \"skip=$ORVANE_SKIP_MENUS auto=$ORVANE_AUTO_LOGIN "
                                "full=$ORVANE_FULLSCREEN delay=$ORVANE_CLOSE_DELAY\"; } > " +
                                    record.string() + "\n");
    ::chmod((bin / name).c_str(), 0755);
}

TEST(SpawnGame, StartsTheFakeWineAndWritesTheLastPlayFile) {
    testing_support::TempDir tmp;
    testing_support::EnvGuard env;
    fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    fs::path game = tmp / "game";
    fs::create_directories(game);
    write_fake(bin, "wine", tmp / "wine.rec");
    // The fake's folder comes first, so its wine is found ahead of an installed one.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("LOCALAPPDATA", std::nullopt);

    SpawnRequest r;
    r.game_dir = game;
    r.exe = game / "OrvaneMP.exe";
    r.fullscreen = true;
    // A negative delay must reach the runner unchanged; the record is expected to show -5.
    r.close_delay = -5;
    auto child = launch::spawn_game(r);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->direct);
    // The fake writes its record while it runs, so it has to be waited for before the file is
    // read; otherwise the record could be absent or incomplete.
    launch::wait_child(child->runner);
    std::string rec = testing_support::read_file(tmp / "wine.rec");
    EXPECT_NE(rec.find("argv=" + (game / "OrvaneMP.exe").string()), std::string::npos) << rec;
    EXPECT_NE(rec.find("cwd=" + game.string()), std::string::npos) << rec;
    EXPECT_NE(rec.find("skip=0 auto=0 full=1 delay=-5"), std::string::npos) << rec;
    // The whole file is compared, so neither the full-screen flag nor the close delay may turn up
    // in it.
    EXPECT_EQ(testing_support::read_file(game / "launcher_last_play.env"),
              "exe=" + (game / "OrvaneMP.exe").string() + "\nauto_login=0\nORVANE_SKIP_MENUS=0\nORVANE_AUTO_LOGIN=0\n");
}

TEST(SpawnGame, MissingRunnerReportsTheSystemError) {
    testing_support::TempDir tmp;
    testing_support::EnvGuard env;
    fs::create_directories(tmp / "empty");
    // PATH names one empty folder, so the search for wine fails with error 2 whatever is installed
    // on the machine.
    env.set("PATH", (tmp / "empty").string());
    SpawnRequest r;
    r.game_dir = tmp.path();
    r.exe = tmp / "OrvaneMP.exe";
    auto child = launch::spawn_game(r);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "launch via wine (" + r.exe.string() +
                                 "): No such file or directory (os error 2) \u2014 is wine installed?");
}

// The recorded Wine prefix replaced by a FIFO, a link or a huge file counts as none recorded, at once.
TEST(RecordedPrefix, HostileFileIsNone) {
    for (const testing_support::HostileCase& c : testing_support::kHostileCases) {
        testing_support::TempDir t;
        testing_support::EnvGuard env;
        env.set("LOCALAPPDATA", (t / "data").string());
        const fs::path prefix = t / "prefix";
        // The folder the planted text names really exists, so a result of none cannot be put down
        // to a prefix that is not there.
        fs::create_directories(prefix);
        testing_support::plant_hostile(c.kind, t / "data/QuellmoorVantor/wineprefix.path", t / "outside/p.txt",
                                       prefix.string());
        // Opening a FIFO for reading can block until a writer comes, so the read runs under a
        // 20-second limit. The lambda reduces the answer to 1 for a prefix and 0 for none.
        auto got = testing_support::run_bounded(std::chrono::seconds(20),
                                                [&] { return launch::system_probe().recorded_prefix() ? 1 : 0; });
        if (!got) {
            ADD_FAILURE() << c.what << ": the read did not return";
            // There is no value to look at after a timeout; the failure is noted and the remaining
            // kinds are still tried.
            continue;
        }
        EXPECT_EQ(*got, 0) << c.what;
    }
}

}  // namespace
