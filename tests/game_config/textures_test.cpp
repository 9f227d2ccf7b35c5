// Texture-set switching, its marker, the HD-pack test, and the resolution list.
#include "game_config/textures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"
#include "support/texture_sets.hpp"

namespace {

namespace fs = std::filesystem;
using game_config::Resolution;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Lays out three folders under a fresh root before each test: the active textures and the two sets
// that a switch copies from. The root is what the functions under test are given; the helpers give
// the paths below it. The files are chosen so that their contents tell which set they came from.
class Textures : public ::testing::Test {
protected:
    void SetUp() override {
        // Present in neither set, so it shows whether a switch deletes what it did not bring.
        write_file(active() / "keep_only_here.dds", "mine");
        write_file(active() / "tex_a.dds", "orig-a");
        write_file(original() / "tex_a.dds", "orig-a");
        // Missing from the active folder at the start, so its appearance there proves that copying
        // began.
        write_file(original() / "tex_b.dds", "orig-b");
        write_file(hd() / "tex_a.dds", "hd-a");
        write_file(hd() / "tex_b.dds", "hd-b");
        // The switch leaves this name out, while the slightly shorter tex_fon next to it is
        // copied. The pair guards against a name test that catches too much.
        write_file(hd() / "tex_font_main", "hd-font");
        write_file(hd() / "tex_fon", "hd-fon");
        // Lies one level down; only files directly in a set are copied.
        write_file(hd() / "sub" / "nested.dds", "nested");
    }
    [[nodiscard]] fs::path active() const { return dir_ / "game" / "Textures"; }
    [[nodiscard]] fs::path original() const { return dir_ / "game" / "Textures.original"; }
    [[nodiscard]] fs::path hd() const { return dir_ / "game" / "Textures.hd"; }
    // Returns the raw bytes, so comparing with "hd" also proves that no line break is written.
    // current_texture_set trims what it reads and would hide one.
    [[nodiscard]] std::string marker() const { return read_file(active() / ".texture-set"); }

    TempDir dir_;
};

TEST_F(Textures, SwitchCopiesTheSetAndWritesTheMarker) {
    EXPECT_TRUE(game_config::hd_available(dir_.path()));
    // Without a marker the active set has no name, even though its files match the original set,
    // because contents are not compared.
    EXPECT_EQ(game_config::current_texture_set(dir_.path()), "");

    ASSERT_TRUE(game_config::apply_textures(dir_.path(), true));
    EXPECT_EQ(read_file(active() / "tex_a.dds"), "hd-a");
    EXPECT_EQ(read_file(active() / "tex_b.dds"), "hd-b");
    EXPECT_EQ(read_file(active() / "tex_fon"), "hd-fon");
    EXPECT_FALSE(fs::exists(active() / "tex_font_main"));
    EXPECT_FALSE(fs::exists(active() / "sub"));
    EXPECT_EQ(read_file(active() / "keep_only_here.dds"), "mine");
    EXPECT_EQ(marker(), "hd");
    EXPECT_EQ(game_config::current_texture_set(dir_.path()), "hd");

    ASSERT_TRUE(game_config::apply_textures(dir_.path(), false));
    // Going back overwrites just the names that the original set holds.
    EXPECT_EQ(read_file(active() / "tex_a.dds"), "orig-a");
    EXPECT_EQ(read_file(active() / "tex_fon"), "hd-fon");  // nothing is deleted from the active set
    EXPECT_EQ(marker(), "original");

    // The marker alone decides that a repeated switch copies nothing.
    write_file(active() / "tex_a.dds", "changed");
    ASSERT_TRUE(game_config::apply_textures(dir_.path(), false));
    EXPECT_EQ(read_file(active() / "tex_a.dds"), "changed");
}

TEST_F(Textures, MarkerIsReadTrimmedAndCaseSensitive) {
    write_file(active() / ".texture-set", "hd\n");
    EXPECT_EQ(game_config::current_texture_set(dir_.path()), "hd");
    ASSERT_TRUE(game_config::apply_textures(dir_.path(), true));
    EXPECT_EQ(read_file(active() / "tex_a.dds"), "orig-a");  // already hd: nothing copied

    // Upper case names neither set, so the request is not taken as already met and the whole set
    // is copied. The marker is then put right.
    write_file(active() / ".texture-set", "HD");
    ASSERT_TRUE(game_config::apply_textures(dir_.path(), true));
    EXPECT_EQ(read_file(active() / "tex_a.dds"), "hd-a");
    EXPECT_EQ(marker(), "hd");

    // A byte that is not valid UTF-8 reads as no set at all, not as an error.
    write_file(active() / ".texture-set", "\xff");
    EXPECT_EQ(game_config::current_texture_set(dir_.path()), "");
}

// A pack with only subfolders counts as absent. Asking for it still succeeds, but nothing is
// copied and no marker is written, so a pack added later is not mistaken for one already in use.
TEST_F(Textures, PackMissingOrUnusable) {
    fs::remove_all(hd());
    write_file(hd() / "only" / "folders.dds", "x");
    EXPECT_FALSE(game_config::hd_available(dir_.path()));
    ASSERT_TRUE(game_config::apply_textures(dir_.path(), true));  // nothing done
    EXPECT_EQ(read_file(active() / "tex_a.dds"), "orig-a");
    EXPECT_FALSE(fs::exists(active() / ".texture-set"));

    // The subfolder from the first half has to go, so that the link is the only entry being
    // judged.
    fs::remove_all(hd());
    fs::create_directories(hd());
    fs::create_symlink(original() / "tex_b.dds", hd() / "link.dds");  // the switch never copies a link
    EXPECT_FALSE(game_config::hd_available(dir_.path()));
}

// Only a regular file directly in the folder counts: a set of links is none the switch would copy.
TEST(DirHasFiles, OnlyRegularFilesCount) {
    enum class Entry { RegularFile, LinkToFile, LinkToFolder, DanglingLink, Fifo, Folder };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        bool has_files;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"a regular file", {Entry::RegularFile}, true},
        {"a link to a file", {Entry::LinkToFile}, false},
        {"links of every kind", {Entry::LinkToFile, Entry::LinkToFolder, Entry::DanglingLink}, false},
        {"a FIFO and a folder", {Entry::Fifo, Entry::Folder}, false},
        {"a link beside a regular file", {Entry::LinkToFile, Entry::RegularFile}, true},
    };
    for (const Case& c : cases) {
        TempDir t;
        // The link targets exist but lie outside the folder under test, so a check that follows
        // links would wrongly find a file.
        write_file(t / "outside/pic.dds", "outside");
        const fs::path set = t / "set";
        fs::create_directories(set);
        int i = 0;
        for (Entry e : c.entries) {
            // Numbered names keep entries of the same kind from colliding.
            const fs::path at = set / ("e" + std::to_string(i++));
            switch (e) {
                case Entry::RegularFile:
                    write_file(at, "x");
                    break;
                case Entry::LinkToFile:
                    fs::create_symlink(t / "outside/pic.dds", at);
                    break;
                case Entry::LinkToFolder:
                    fs::create_symlink(t / "outside", at);
                    break;
                case Entry::DanglingLink:
                    fs::create_symlink(t / "nowhere", at);
                    break;
                case Entry::Fifo:
                    // Opening a FIFO for reading normally waits for a writer, so the check has to
                    // go by the entry's type and not try to open it.
                    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                    break;
                case Entry::Folder:
                    // Writing the inner file also makes the folder, which is therefore not empty
                    // and must still not count.
                    write_file(at / "inner.dds", "x");
                    break;
            }
        }
        EXPECT_EQ(game_config::dir_has_files(set), c.has_files) << c.what;
    }
}

// A link planted in the chosen set (to a picture in the home folder, say) and a FIFO beside the textures: the
// switch copies the textures, never what the link names, never waits on the FIFO, and logs both.
TEST(TextureSwitch, PlantedLinkAndFifoAreSkippedAndLogged) {
    // Each direction reads from a different set, so the obstacles are planted in the one that this
    // round copies from.
    for (bool hd : {true, false}) {
        SCOPED_TRACE(hd ? "HD on" : "HD off");
        content_testing::CloneHome home;
        testing_support::make_texture_sets(home.game());
        const fs::path set = home.game() / (hd ? "game/Textures.hd" : "game/Textures.original");
        const fs::path active = home.game() / "game/Textures";
        write_file(home.home() / "private.png", "PRIVATE-PICTURE");
        // The link sits in the source set under a texture-like name. Following it would put the
        // private picture's contents among the game's textures.
        fs::create_symlink(home.home() / "private.png", set / "planted.dds");
        ASSERT_EQ(::mkfifo((set / "pipe.dds").c_str(), 0600), 0);

        auto r = testing_support::set_textures_run(hd);  // a run of its own: a FIFO waited on hangs only it
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testing_support::texture_marker_text(home.game()), hd ? "hd" : "original");
        auto mix = testing_support::texture_mix(home.game());
        // The full count from the wanted set shows that the skipped entries did not end the copy
        // early.
        EXPECT_EQ(hd ? mix.hd : mix.original, testing_support::kTextureCount);
        // symlink_status looks at the entry itself, so a link that was copied as a link is found
        // too, even if its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(active / "planted.dds")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(active / "pipe.dds")));
        for (const auto& e : fs::directory_iterator(active)) {
            EXPECT_TRUE(e.is_regular_file()) << e.path();
            // Compares contents under every name, in case the picture arrived under one other than
            // planted.dds.
            EXPECT_NE(read_file(e.path()), "PRIVATE-PICTURE") << e.path();
        }
        const std::string log = home.log();
        EXPECT_NE(log.find("textures: skipped, not a regular file name=\"planted.dds\" set=\"" + set.string() + "\""),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("textures: skipped, not a regular file name=\"pipe.dds\""), std::string::npos) << log;
        // The skipped entries are left as they were: the target is unchanged and the link still
        // stands in the set.
        EXPECT_EQ(read_file(home.home() / "private.png"), "PRIVATE-PICTURE");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(set / "planted.dds")));
    }
}

// A switch that cannot first mark the active set as being switched copies nothing: a cut-off copy under a marker
// that still named the old set would never be redone.
TEST_F(Textures, SwitchThatCannotMarkItselfCopiesNothing) {
    write_file(active() / ".texture-set", "original");
    // The file inside turns the marker's temporary name into a folder that is not empty. The
    // marker is written through that name, so the write fails with error 21. The message still
    // names the marker itself.
    write_file(active() / ".texture-set.atomic.tmp" / "in-the-way", "x");
    auto st = game_config::apply_textures(dir_.path(), true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "write " + (active() / ".texture-set").string() + ": Is a directory (os error 21)");
    EXPECT_EQ(read_file(active() / "tex_a.dds"), "orig-a");
    // This file was not in the active folder before, so its absence shows that the refusal came
    // ahead of the first copy.
    EXPECT_FALSE(fs::exists(active() / "tex_b.dds"));
    EXPECT_EQ(marker(), "original");
}

TEST_F(Textures, CopyFailureNamesTheFileAndLeavesTheMarker) {
    // With the whole folder gone the mark cannot be written either. No marker names a set,
    // however, so the switch goes on and fails at its first copy, which is why the error begins
    // with "copy" and not "write".
    fs::remove_all(active());
    auto st = game_config::apply_textures(dir_.path(), true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("copy \"tex_")) << st.error();
    EXPECT_NE(st.error().find("No such file or directory"), std::string::npos) << st.error();
    EXPECT_FALSE(fs::exists(active() / ".texture-set"));
    // Whichever file the folder lists first, the whole text.
    const std::set<std::string> texts = {
        "copy \"tex_a.dds\": No such file or directory (os error 2)",
        "copy \"tex_b.dds\": No such file or directory (os error 2)",
        "copy \"tex_fon\": No such file or directory (os error 2)",
    };
    EXPECT_EQ(texts.count(st.error()), 1U) << st.error();
}

// The switching mark that cannot be written: a marker that still names a set refuses the switch, since a cut-off
// copy under it would never be redone; one that names neither set lets it go on, and the last write is let go.
TEST_F(Textures, UnwritableMarkRefusesOnlyWhileTheMarkerNamesASet) {
    struct Case {
        const char* marker;  // nullptr: none
        bool hd;
        bool refused;
    };
    // Just the exact names "original" and "hd" refuse. "switching" and "HD" name neither set, the
    // same as having no marker, so a copy cut off under them would be done again.
    const Case cases[] = {
        {"original", true, true}, {"hd", false, true},        {nullptr, true, false},
        {nullptr, false, false},  {"switching", true, false}, {"HD", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.marker != nullptr ? c.marker : "no marker") + (c.hd ? ", HD on" : ", HD off"));
        // Earlier rounds may have copied files into the active folder, so it is rebuilt with one
        // old texture and the obstacle each time.
        fs::remove_all(active());
        write_file(active() / "tex_a.dds", "old-a");
        write_file(active() / ".texture-set.atomic.tmp" / "in-the-way", "x");
        if (c.marker != nullptr) write_file(active() / ".texture-set", c.marker);
        auto st = game_config::apply_textures(dir_.path(), c.hd);
        if (c.refused) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), "write " + (active() / ".texture-set").string() + ": Is a directory (os error 21)");
            EXPECT_EQ(read_file(active() / "tex_a.dds"), "old-a");
            EXPECT_FALSE(fs::exists(active() / "tex_b.dds"));
        } else {
            ASSERT_TRUE(st) << st.error();
            // Both files are checked because tex_a.dds had to be overwritten and tex_b.dds added.
            EXPECT_EQ(read_file(active() / "tex_a.dds"), c.hd ? "hd-a" : "orig-a");
            EXPECT_EQ(read_file(active() / "tex_b.dds"), c.hd ? "hd-b" : "orig-b");
        }
        // The last write meets the same obstacle and is let go: the marker is as it was.
        if (c.marker != nullptr) {
            // The switch reports success although its marker is stale. That costs only a repeated
            // copy, since a marker that names neither set never makes a later call skip its work.
            EXPECT_EQ(marker(), c.marker);
        } else {
            EXPECT_FALSE(fs::exists(active() / ".texture-set"));
        }
    }
}

// A switch cut off part-way (the window closed, the process killed, the power gone) leaves a mix of both sets.
// Whatever the next call wishes, it ends on that whole set and a marker that names it.
TEST(InterruptedSwitch, NextCallWithEitherWishEndsOnOneWholeSet) {
    // Must stay above zero and below the number of textures, or the cut would leave one whole set
    // instead of a mix.
    constexpr int kCutAfter = 3;
    for (bool cut_hd : {true, false}) {
        for (bool next_hd : {false, true}) {
            const std::string what =
                std::string(cut_hd ? "HD on" : "HD off") + " cut off, then " + (next_hd ? "HD on" : "HD off");
            content_testing::CloneHome home;
            testing_support::make_texture_sets(home.game());
            // Begins on the whole opposite set, so that every file copied before the cut can be
            // told from those not yet reached.
            auto before = testing_support::set_textures_run(!cut_hd);
            ASSERT_EQ(before.status, 0) << what << ": " << before.err;
            ASSERT_EQ(testing_support::texture_marker_text(home.game()), cut_hd ? "original" : "hd") << what;

            auto cut = testing_support::killed_switch(cut_hd, kCutAfter);
            // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9
            // = 137.
            ASSERT_EQ(cut.status, 128 + SIGKILL) << what << ": " << cut.err;
            auto mix = testing_support::texture_mix(home.game());
            ASSERT_EQ(cut_hd ? mix.hd : mix.original, kCutAfter) << what;
            // The two counts add up to all textures, so each file belongs to one set or the other
            // and none was left half written.
            ASSERT_EQ(mix.hd + mix.original, testing_support::kTextureCount) << what;
            // This mark goes in before the first copy. Had the old name stayed, a call asking for
            // the old set would find its wish already met and leave the three foreign files in
            // place.
            EXPECT_EQ(testing_support::texture_marker_text(home.game()), "switching") << what;

            auto next = testing_support::set_textures_run(next_hd);
            ASSERT_EQ(next.status, 0) << what << ": " << next.err;
            mix = testing_support::texture_mix(home.game());
            // Going on with the cut-off switch and turning back both need a full copy, and the
            // count shows that no file of the other set remains.
            EXPECT_EQ(next_hd ? mix.hd : mix.original, testing_support::kTextureCount) << what;
            EXPECT_EQ(testing_support::texture_marker_text(home.game()), next_hd ? "hd" : "original") << what;
            EXPECT_FALSE(fs::exists(home.game() / "game/Textures/tex_font_main")) << what;
        }
    }
}

TEST(Resolutions, ForMonitorSizes) {
    const std::vector<Resolution> base = {{1280, 960}, {1440, 1080}, {1600, 1200}, {1920, 1440}, {2048, 1536}};
    // Gives the base list with one size added at the front or the end, for monitors smaller or
    // larger than all the others.
    auto with = [&](Resolution r, bool first) {
        auto v = base;
        v.insert(first ? v.begin() : v.end(), r);
        return v;
    };
    struct Case {
        std::uint32_t w, h;
        std::vector<Resolution> list;
    };
    // A monitor size is added only if it is exactly 4:3, not zero and not listed yet, and it goes
    // in by size: 1800x1350 lands between 1600 and 1920. For 1024x768, 1024 * 3 and 768 * 4 are
    // both 3072, while one row more gives 3076 and is left out. 0x0 would pass that sum, so zero
    // needs its own refusal. In the largest case both products are 12884901876, well past 32 bits.
    const Case cases[] = {
        {1440, 1080, base},
        {1600, 1200, base},
        {1024, 768, with({1024, 768}, true)},
        {2880, 2160, with({2880, 2160}, false)},
        {1920, 1080, base},
        {0, 0, base},
        {0, 5, base},
        {1800, 1350, {{1280, 960}, {1440, 1080}, {1600, 1200}, {1800, 1350}, {1920, 1440}, {2048, 1536}}},
        {4294967292U, 3221225469U, with({4294967292U, 3221225469U}, false)},
        {1024, 769, base},
        {1023, 768, base},
        {4, 3, with({4, 3}, true)},
    };
    for (const auto& c : cases) EXPECT_EQ(game_config::resolution_list(c.w, c.h), c.list) << c.w << "x" << c.h;
}

}  // namespace
