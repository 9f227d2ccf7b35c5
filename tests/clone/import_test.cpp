// The clone import through qv-invoke prepare_clone, and its message and state-file rules.
#include <sys/stat.h>

#include <regex>
#include <set>

#include "clone_fixture.hpp"
#include "install/install.hpp"

namespace {

using namespace clone_test;

// Builds the whole expected standard output, because the tests compare it as text and not as
// parsed JSON. The keys are set in the order ok, dir, error; an absent value is written as null
// instead of being left out, and the final newline is part of the comparison.
std::string answer(bool ok, const std::optional<std::string>& dir, const std::optional<std::string>& error) {
    util::OJson j = util::OJson::object();
    j["ok"] = ok;
    j["dir"] = dir ? util::OJson(*dir) : util::OJson(nullptr);
    j["error"] = error ? util::OJson(*error) : util::OJson(nullptr);
    return j.dump() + "\n";
}

class Import : public CloneFixture {};

TEST_F(Import, CopiesTheInstallWithProgressInOrder) {
    // Inside a Wine prefix, so the prefix is recorded too.
    fs::path src = tmp / "pfx/drive_c/Games/Orvanhold";
    make_install(src);
    env.set("ORVANE_GAME_DIR", src.string());

    RunResult r = invoke("prepare_clone");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, answer(true, clone().string(), std::nullopt));

    // Everything but the hook library, byte for byte, modes kept.
    std::vector<std::string> expected = files_of(src);
    // The expected list is taken from the source itself, so it follows whatever make_install
    // writes. The hook library has to be in that list, since erase needs an iterator to a real
    // element.
    expected.erase(std::find(expected.begin(), expected.end(), "TnlHookLoader.dll"));
    std::vector<std::string> got = files_of(clone());
    got.erase(std::find(got.begin(), got.end(), "OrvaneMP_Windowed.exe"));  // the rebuild's output
    EXPECT_EQ(got, expected);
    for (const std::string& rel : expected) EXPECT_EQ(read_file(clone() / rel), read_file(src / rel)) << rel;
    struct stat st {};
    ASSERT_EQ(::stat((clone() / "tools/run.sh").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits. 0755 is
    // the mode make_install gave the script.
    EXPECT_EQ(st.st_mode & 07777, 0755U);

    // (0, total, ""), then done 1..copied with one total; the hook file is counted but never copied.
    std::vector<util::Json> events = progress_events(r);
    // Two counts agree here for different reasons. With 10 copied files the total is 11, the 10
    // plus the hook library, and there are 11 events, the opening one plus one per copy. The last
    // event then says done 10 of 11, so done stops one short of total.
    const std::uint32_t total = static_cast<std::uint32_t>(expected.size() + 1);
    ASSERT_EQ(events.size(), expected.size() + 1);
    EXPECT_EQ(events[0], (util::Json{{"done", 0}, {"total", total}, {"file", ""}}));
    // A multiset, because events carry the bare file name: files of the same name in two folders
    // must give two entries, which a set would merge. Comparing collections also leaves the order
    // in which files are copied open.
    std::multiset<std::string> names;
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["done"], i);
        EXPECT_EQ(events[i]["total"], total);
        names.insert(events[i]["file"].get<std::string>());
    }
    std::multiset<std::string> expected_names;
    for (const std::string& rel : expected) expected_names.insert(fs::path(rel).filename().string());
    EXPECT_EQ(names, expected_names) << "each copied file reported once, by its name";
    // Both searches give the first match, so they agree only if the first event of the run is a
    // progress event.
    EXPECT_EQ(r.err.find("event clone-progress"), r.err.find("event ")) << "no other event before the progress";

    // The rebuilt windowed executable, the source, the prefix.
    EXPECT_EQ(read_file(clone() / "OrvaneMP_Windowed.exe"),
              read_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/windowed/OrvaneMP_Windowed.exe"));
    // regex_match has to cover the whole file, and the dot does not match a newline, so the state
    // is exactly two lines. The leading [1-9] refuses an import time of 0.
    EXPECT_TRUE(
        std::regex_match(read_file(data() / "install.state"), std::regex("source=(.*)\nimported=[1-9][0-9]*\n")));
    // rfind with position 0 tries only the start of the text, which makes it a prefix test. The
    // path is compared literally here, as it could hold characters that mean something in a
    // regular expression.
    EXPECT_EQ(read_file(data() / "install.state").rfind("source=" + src.string() + "\n", 0), 0U);
    // The recorded prefix is the folder above drive_c, with no newline after it.
    EXPECT_EQ(read_file(data() / "wineprefix.path"), (tmp / "pfx").string());

    EXPECT_TRUE(logged("prepare_clone: start original=Some(\"" + src.string() + "\")"));
    EXPECT_TRUE(logged("import_game: copied " + std::to_string(expected.size()) + "/" + std::to_string(total) +
                       ", skipped 0, src=\"" + src.string() + "\""));
    EXPECT_TRUE(logged("rebuild_windowed_exe: reconstructed OrvaneMP_Windowed.exe from OrvaneMP.exe + delta"));
    EXPECT_TRUE(logged("prepare_clone: ok dir=\"" + clone().string() + "\""));
}

TEST_F(Import, CloneInPlaceIsLeftAloneAndOnlyMissingStateIsWritten) {
    fs::path src = tmp / "Games/Orvanhold";  // outside any prefix
    make_install(src);
    // Found through the remembered install path this time.
    write_file(home() / ".config/quellmoor-launcher.path", src.string() + "\n");
    ASSERT_EQ(invoke("prepare_clone").status, 0);
    EXPECT_FALSE(fs::exists(data() / "wineprefix.path"));
    // Three sentinels for the second run. Neither text is what the launcher would write for this
    // source, so a rewrite of either file would show, and the marker would vanish if the clone
    // folder were replaced.
    write_file(data() / "wineprefix.path", "/old/prefix");
    write_file(data() / "install.state", "kept");
    write_file(clone() / "marker", "x");

    RunResult r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(true, clone().string(), std::nullopt));
    // Even the opening event with done 0 is absent, so no copy was started.
    EXPECT_TRUE(progress_events(r).empty());
    EXPECT_EQ(read_file(data() / "install.state"), "kept");
    EXPECT_EQ(read_file(data() / "wineprefix.path"), "/old/prefix") << "a source outside a prefix leaves it";
    EXPECT_TRUE(fs::exists(clone() / "marker")) << "nothing was copied over the clone";

    // With only the state file gone, the clone is still accepted in place and the source is found
    // again through the remembered path.
    fs::remove(data() / "install.state");
    ASSERT_EQ(invoke("prepare_clone").status, 0);
    EXPECT_EQ(read_file(data() / "install.state").rfind("source=" + src.string() + "\nimported=", 0), 0U);

    // No install found any more: the old "clone.state" names the source; the clone's own path otherwise.
    fs::remove(home() / ".config/quellmoor-launcher.path");
    fs::remove(data() / "install.state");
    // The source is the text before the first "|", with the blanks and the tab around it trimmed.
    // The later fields do not reach the new state file.
    write_file(data() / "clone.state", "  /mnt/old/Orvanhold \t|1700000000|more");
    ASSERT_EQ(invoke("prepare_clone").status, 0);
    EXPECT_EQ(read_file(data() / "install.state").rfind("source=/mnt/old/Orvanhold\nimported=", 0), 0U);
    fs::remove(data() / "install.state");
    // The first field is blank once trimmed, so it counts as no source and the clone's own path is
    // recorded.
    write_file(data() / "clone.state", " |x");
    ASSERT_EQ(invoke("prepare_clone").status, 0);
    EXPECT_EQ(read_file(data() / "install.state").rfind("source=" + clone().string() + "\nimported=", 0), 0U);
}

TEST_F(Import, SourceMissingRequiredFilesLeavesNoClone) {
    fs::path src = tmp / "Orvanhold";
    make_install(src);
    fs::remove(src / "VxMath.dll");
    fs::remove(src / "NMO/env.nmo");
    fs::remove_all(src / "game/Textures");
    fs::create_directories(src / "game/Textures");  // present but empty counts as missing
    env.set("ORVANE_GAME_DIR", src.string());
    // A folder left by an earlier failed import is replaced.
    write_file(clone() / "stale.txt", "old");

    RunResult r = invoke("prepare_clone");
    // Missing files come first and folders after them, joined by a comma and a blank. The log line
    // below holds the same list in brackets with each name quoted.
    const std::string msg =
        "your game copy is incomplete \u2014 it is missing: VxMath.dll, NMO/env.nmo, game/Textures. The launcher "
        "can't build a working install from it. Get a complete copy of the game (see our Discord) and import again.";
    EXPECT_EQ(r.out, answer(false, std::nullopt, msg));
    EXPECT_FALSE(fs::exists(clone())) << "the partial clone is removed";
    // Progress was reported, so the check for missing files comes after the copy. That is why this
    // failure has a partial clone to remove.
    EXPECT_FALSE(progress_events(r).empty()) << "the copy itself ran";
    EXPECT_TRUE(
        logged("import_game: source incomplete \u2014 missing [\"VxMath.dll\", \"NMO/env.nmo\", "
               "\"game/Textures\"]"));
    EXPECT_TRUE(logged("prepare_clone: FAILED: " + msg));
    EXPECT_FALSE(fs::exists(data() / "install.state"));
    EXPECT_TRUE(fs::exists(src / "OrvaneMP.exe")) << "the source is never touched";
}

TEST_F(Import, RefusedSourcesCopyAndDeleteNothing) {
    // The whole HOME as the game folder would copy the data folder into itself.
    make_install(home());
    env.set("ORVANE_GAME_DIR", home().string());
    RunResult r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt,
                            "the folder " + home().string() + " holds the launcher's own data folder (" +
                                data().string() + ") \u2014 pick the game's own folder instead."));
    // No opening event either: the refusal comes before any copying.
    EXPECT_TRUE(progress_events(r).empty());
    EXPECT_FALSE(fs::exists(clone()));

    // A game inside a failed clone: importing would delete it first.
    fs::path inner = clone() / "sub";
    // This creates the clone folder only as the parent of "sub". The clone has no OrvaneMP.exe at
    // its own top level, so it cannot pass for a finished import.
    make_install(inner);
    env.set("ORVANE_GAME_DIR", inner.string());
    r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt,
                            "the folder " + inner.string() + " lies inside the launcher's copy of the game (" +
                                clone().string() + ") \u2014 pick the game's own folder instead."));
    // An import replaces what a failed one left in the clone folder, so without the refusal the
    // source would be deleted before it could be read.
    EXPECT_TRUE(fs::exists(inner / "OrvaneMP.exe"));
    EXPECT_TRUE(progress_events(r).empty());

    // The same through a symbolic link to the clone's inside.
    fs::create_directory_symlink(inner, tmp / "link");
    env.set("ORVANE_GAME_DIR", (tmp / "link").string());
    r = invoke("prepare_clone");
    // Only the middle of the message is compared, which leaves open whether it names the link or
    // its target.
    EXPECT_NE(r.out.find("lies inside the launcher's copy of the game"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(inner / "OrvaneMP.exe"));
}

TEST_F(Import, NoSourceAndNoMainProgram) {
    // The fixture has unset the variables in kVars and HOME is an empty folder, so there is
    // nothing to find.
    RunResult r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt, "game folder not found"));
    EXPECT_TRUE(logged("prepare_clone: start original=None"));
    EXPECT_TRUE(logged("prepare_clone: FAILED: game folder not found"));

    // The executable is a link: the install passes the folder test, but links are never copied.
    fs::path src = tmp / "Orvanhold";
    make_install(src);
    // The real program moves out of the source folder, and a link takes its place. Following the
    // link finds a file, but the copy passes links by without counting them, hence "0 item(s)
    // skipped" in the message.
    fs::rename(src / "OrvaneMP.exe", tmp / "real.exe");
    fs::create_symlink(tmp / "real.exe", src / "OrvaneMP.exe");
    env.set("ORVANE_GAME_DIR", src.string());
    r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt,
                            "import incomplete \u2014 the game's main program couldn't be copied (0 item(s) "
                            "skipped). If your game is installed at a drive root (e.g. E:\\), move it into a "
                            "subfolder such as E:\\Orvane and click Retry."));
    EXPECT_TRUE(fs::exists(clone() / "CK2.dll")) << "the partial clone stays for the next import to replace";

    // ORVANE_GAME_DIR still names an install, so this failure comes from the missing HOME and not
    // from a missing game.
    env.set("HOME", std::nullopt);
    r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt, "no home dir"));
}

}  // namespace
