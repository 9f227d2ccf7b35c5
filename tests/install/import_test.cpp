// The clone import and prepare_clone, through the real dispatcher where the page's view matters.
#include "install/import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>

#include "install/install.hpp"
#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using content_testing::CloneHome;
using content_testing::make_complete_install;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

// Returns, in text order and without their newlines, the lines that start with the prefix. A last
// line with no newline after it still counts, and empty text gives an empty list. With "a\nevent
// x\nb" and the prefix "event " the result is the single line "event x".
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test; a prefix further inside the line does not count.
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        // Leaving here matters: npos + 1 wraps to 0, so the loop would otherwise start again at
        // the beginning of the text and never end.
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Runs the command twice as a child process and reads three channels apart: the JSON answer on
// standard output, the progress events on standard error, and the files and log left in the data
// folder. The second run must give the same answer from the clone that the first one made.
TEST(Import, PrepareCloneCopiesWithProgressInOrder) {
    CloneHome home(false);
    // The source sits below a drive_c folder on purpose: the folder above drive_c is what
    // wineprefix.path is expected to hold at the end.
    const fs::path src = home.root() / "wine" / "drive_c" / "Games" / "Orvanhold";
    make_complete_install(src);
    write_file(src / "readme.txt", "extra");
    home.env.set("ORVANE_GAME_DIR", src.string());
    auto r = run_program({testing_support::qv_invoke_path().string(), "prepare_clone"});
    ASSERT_EQ(r.status, 0) << r.err;
    util::OJson want = install::CloneOut{true, util::path_text(home.game()), std::nullopt};
    // The whole output is compared, so a stray event or log line on standard output would fail
    // here.
    EXPECT_EQ(r.out, util::dump(want) + "\n");

    auto events = lines_with(r.err, "event clone-progress ");
    const std::uint32_t total = 58;  // 56 required files, one texture, the readme
    // One more than the total, because an opening event with done 0 and an empty name comes before
    // the first file. That also makes the index of an event equal to its done value.
    ASSERT_EQ(events.size(), total + 1);
    EXPECT_EQ(events.front(), "event clone-progress {\"done\":0,\"total\":58,\"file\":\"\"}");
    for (std::uint32_t i = 1; i <= total; ++i) {
        const std::string payload = events[i].substr(std::string("event clone-progress ").size());
        // The record's own order: done, total, file.
        EXPECT_EQ(payload.rfind("{\"done\":" + std::to_string(i) + ",\"total\":58,\"file\":", 0), 0U) << payload;
        auto j = util::Json::parse(payload);
        EXPECT_EQ(j["done"], i);
        EXPECT_EQ(j["total"], total);
        EXPECT_EQ(j["file"].get<std::string>().find('/'), std::string::npos);  // the name only
    }
    EXPECT_EQ(read_file(home.game() / "BuildingBlocks/Cameras.dll"), "content of BuildingBlocks/Cameras.dll");
    std::string state = read_file(home.data() / "install.state");
    // Only the start is compared, since the value after "imported=" differs from run to run.
    EXPECT_EQ(state.rfind("source=" + src.string() + "\nimported=", 0), 0U) << state;
    EXPECT_EQ(state.back(), '\n');
    EXPECT_EQ(read_file(home.data() / "wineprefix.path"), (home.root() / "wine").string());
    std::string log = home.log();
    EXPECT_NE(log.find("import_game: copied 58/58, skipped 0, src=\"" + src.string() + "\""), std::string::npos);
    EXPECT_NE(log.find("prepare_clone: ok dir=\"" + home.game().string() + "\""), std::string::npos);

    // Once in place the clone is left alone: no copy, no events.
    auto again = run_program({testing_support::qv_invoke_path().string(), "prepare_clone"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, r.out);
    EXPECT_TRUE(lines_with(again.err, "event ").empty());
}

// The gaps are worked out here in the order the message must list them, required files first and
// then the folder, with at most six named. Six gaps need no suffix; seven files and the folder
// make eight, so six are named and " (+2 more)" follows; the folder alone is named by itself.
TEST(Import, AnIncompleteSourceLeavesNoClone) {
    CloneHome home(false);
    const fs::path src = home.root() / "src";
    make_complete_install(src);
    home.env.set("ORVANE_GAME_DIR", src.string());
    auto [files, dirs] = content::bundled_required();
    struct Case {
        std::size_t removed_files;
        bool remove_textures;
        std::string suffix;
    };
    for (const Case& c : {Case{6, false, ""}, Case{7, true, " (+2 more)"}, Case{0, true, ""}}) {
        SCOPED_TRACE(c.removed_files);
        // Built afresh for each case, so that files removed for the case before do not add to the
        // gaps of this one.
        fs::remove_all(src);
        make_complete_install(src);
        std::vector<std::string> gaps;
        // Starts at 1 because entry 0 is the executable, and a folder without it would not be
        // accepted as a source at all. Removing 7 files takes entries 1 to 7.
        for (std::size_t i = 1; i <= c.removed_files; ++i) {  // the executable stays
            fs::remove(src / files[i].path);
            gaps.push_back(files[i].path);
        }
        if (c.remove_textures) {
            fs::remove_all(src / "game/Textures");
            // Added after the files, as in the message. In the case with eight gaps it is
            // therefore among the two that are only counted.
            gaps.emplace_back("game/Textures");
        }
        // Called in this process with an empty progress callback, so the import also has to work
        // when nobody listens.
        auto out = install::import_game({});
        ASSERT_FALSE(out);
        std::string named;
        // The separator goes before every name but the first, and the loop ends at six names or at
        // the last gap, whichever comes first.
        for (std::size_t i = 0; i < gaps.size() && i < 6; ++i) named += (i != 0 ? ", " : "") + gaps[i];
        EXPECT_EQ(out.error(), "your game copy is incomplete \u2014 it is missing: " + named + c.suffix +
                                   ". The launcher can't build a working install from it. Get a complete copy of the "
                                   "game (see our Discord) and import again.");
        std::error_code ec;
        EXPECT_FALSE(fs::exists(home.game(), ec));
        EXPECT_FALSE(fs::exists(home.data() / "install.state", ec));
    }
    // The log holds the list of gaps in quoted form; this is the one left by the last case, where
    // just the folder was missing.
    EXPECT_NE(home.log().find("import_game: source incomplete \u2014 missing [\"game/Textures\"]"), std::string::npos);

    // Through the command: the same message, and a source without the executable gives the skipped message.
    fs::remove_all(src);
    make_complete_install(src);
    fs::remove(src / "VxMath.dll");
    auto r = run_program({testing_support::qv_invoke_path().string(), "prepare_clone"});
    // A failed import is still a completed command: the failure is carried by "ok":false in the
    // answer, not by the exit status.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.out.find(
            "\"ok\":false,\"dir\":null,\"error\":\"your game copy is incomplete \u2014 it is missing: VxMath.dll."),
        std::string::npos)
        << r.out;
}

// Both refusals have to come before anything is copied or cleared. The first source contains the
// data folder, the second lies inside the folder the import would write to.
TEST(Import, RefusesSourcesThatHoldOrLieInsideTheLauncherData) {
    CloneHome home(false);
    // The player's home holds the data folder: copying it would copy the clone into itself.
    make_complete_install(home.root());
    home.env.set("ORVANE_GAME_DIR", home.root().string());
    auto out = install::import_game({});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("holds the launcher's own data folder"), std::string::npos) << out.error();
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.game(), ec));

    // A source below a clone folder that is no game folder (yet): refused before the clone is cleared.
    const fs::path inner = home.game() / "nested";
    make_complete_install(inner);
    home.env.set("ORVANE_GAME_DIR", inner.string());
    auto nested = install::import_game({});
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().find("lies inside the launcher's copy of the game"), std::string::npos);
    // The source's executable still being there shows that the clone folder was not cleared before
    // the refusal.
    EXPECT_TRUE(fs::exists(inner / "OrvaneMP.exe", ec));
}

// A state write cut off part-way leaves its temporary file beside the data folder's state files; an import over
// the clone, which has its state file and so writes none, still ends with no such leftover, but keeps the one
// another launcher is writing.
TEST(Import, ACompletedImportLeavesNoStateLeftovers) {
    CloneHome home(true);
    write_file(home.data() / "install.state", "source=/games/o\nimported=1\n");
    write_file(home.data() / "install.state.atomic.tmp", "source=/games/o\nimp");
    write_file(home.data() / "wineprefix.path.atomic.tmp", "/ho");
    write_file(home.data() / "account.state.atomic.tmp", "another launcher's write");
    // The lock stands for another launcher in the middle of its write. It belongs to this open
    // file and not to the process, so a separate open of the same file meets it even from within
    // this test. The descriptor has to stay open until the checks are done, as closing it drops
    // the lock.
    util::Fd held(::open((home.data() / "account.state.atomic.tmp").c_str(), O_RDONLY | O_CLOEXEC));
    // Without the lock the file would be an ordinary leftover and the last check would prove
    // nothing, so the test stops here if it cannot be taken.
    ASSERT_EQ(::flock(held.fd, LOCK_EX), 0);
    ASSERT_TRUE(install::import_game({}));
    EXPECT_EQ(read_file(home.data() / "install.state"), "source=/games/o\nimported=1\n");
    EXPECT_FALSE(fs::exists(home.data() / "install.state.atomic.tmp"));
    EXPECT_FALSE(fs::exists(home.data() / "wineprefix.path.atomic.tmp"));
    EXPECT_EQ(read_file(home.data() / "account.state.atomic.tmp"), "another launcher's write");
}

// With a clone in place the import copies nothing and only fills in install.state if it is absent,
// taking the source from the older clone.state. The last part shows that with neither clone nor
// source the import fails.
TEST(Import, AnExistingCloneOnlyGetsItsMissingStateFile) {
    CloneHome home(true);
    // The source is the text before the first bar with the white space around it cut off; the
    // space inside "old place" has to survive.
    write_file(home.data() / "clone.state", "  /games/old place |1700000000|x\n");
    // The callback fails the test when called, which turns any attempt to copy over the existing
    // clone into an error.
    auto out = install::import_game([](std::uint32_t, std::uint32_t, const std::string&) { FAIL() << "progress"; });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, home.game());
    EXPECT_EQ(read_file(home.data() / "install.state").rfind("source=/games/old place\nimported=", 0), 0U);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.data() / "wineprefix.path", ec));  // the source is in no prefix

    // The content is not a valid state on purpose: being present is enough for the file to be
    // kept, whatever it says.
    write_file(home.data() / "install.state", "kept");
    ASSERT_TRUE(install::import_game({}));
    EXPECT_EQ(read_file(home.data() / "install.state"), "kept");

    CloneHome bare(false);
    auto none = install::import_game({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "game folder not found");
}

// A path counts as within itself, and a trailing slash makes no difference. Dot-dot parts are
// resolved first, so "/a/b/../b/c" is compared as "/a/b/c". Whole components are compared: "/a/bc"
// shares the text "/a/b" but is a sibling, and a parent is not within its child.
TEST(Import, PathWithin) {
    EXPECT_TRUE(install::path_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(install::path_within("/a/b", "/a/b/"));
    EXPECT_TRUE(install::path_within("/a/b/../b/c", "/a/b"));
    EXPECT_FALSE(install::path_within("/a/bc", "/a/b"));
    EXPECT_FALSE(install::path_within("/a", "/a/b"));
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using content_testing::files_of;
using content_testing::HomeOnlyTest;
using content_testing::invoke;
using content_testing::make_fixture_install;
using content_testing::progress_events;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::write_file;

// Builds the exact line the command must print, newline included. The keys are set in the order
// the output has them, and an absent value is written as null instead of being left out: a failure
// with the text "no home dir" gives {"ok":false,"dir":null,"error":"no home dir"}.
std::string answer(bool ok, const std::optional<std::string>& dir, const std::optional<std::string>& error) {
    util::OJson j = util::OJson::object();
    j["ok"] = ok;
    j["dir"] = dir ? util::OJson(*dir) : util::OJson(nullptr);
    j["error"] = error ? util::OJson(*error) : util::OJson(nullptr);
    return j.dump() + "\n";
}

// prepare_clone through qv-invoke from a home found through HOME alone, with the fixture install.
class PrepareClone : public HomeOnlyTest {};

TEST_F(PrepareClone, CopiesTheInstallWithProgressInOrder) {
    // Inside a Wine prefix, so the prefix is recorded too.
    fs::path src = tmp_ / "pfx/drive_c/Games/Orvanhold";
    make_fixture_install(src);
    env_.set("ORVANE_GAME_DIR", src.string());

    RunResult r = invoke("prepare_clone");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, answer(true, clone().string(), std::nullopt));

    // Everything but the hook library, byte for byte, modes kept.
    std::vector<std::string> expected = files_of(src);
    // Taken out so that the list holds just the files that must arrive in the clone; the total
    // further down adds it back, because the progress still counts it.
    expected.erase(std::find(expected.begin(), expected.end(), "TnlHookLoader.dll"));
    std::vector<std::string> got = files_of(clone());
    got.erase(std::find(got.begin(), got.end(), "OrvaneMP_Windowed.exe"));  // the rebuild's output
    EXPECT_EQ(got, expected);
    for (const std::string& rel : expected) EXPECT_EQ(read_file(clone() / rel), read_file(src / rel)) << rel;
    struct stat st {};
    ASSERT_EQ(::stat((clone() / "tools/run.sh").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, so the script has to remain
    // executable after the copy.
    EXPECT_EQ(st.st_mode & 07777, 0755U);

    // (0, total, ""), then done 1..copied with one total; the hook file is counted but never copied.
    std::vector<util::Json> events = progress_events(r);
    const auto total = static_cast<std::uint32_t>(expected.size() + 1);
    // Equal to the total, but for another reason: here the extra one is the opening event, there
    // it is the uncopied hook library. With 10 copied files the total is 11 and done runs from 0
    // to 10, so it ends one short of the total.
    ASSERT_EQ(events.size(), expected.size() + 1);
    EXPECT_EQ(events[0], (util::Json{{"done", 0}, {"total", total}, {"file", ""}}));
    // A multiset, because events carry bare names and files in different folders may share one; a
    // plain set would hide a file reported twice or not at all.
    std::multiset<std::string> names;
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["done"], i);
        EXPECT_EQ(events[i]["total"], total);
        names.insert(events[i]["file"].get<std::string>());
    }
    std::multiset<std::string> expected_names;
    for (const std::string& rel : expected) expected_names.insert(fs::path(rel).filename().string());
    EXPECT_EQ(names, expected_names) << "each copied file reported once, by its name";
    EXPECT_EQ(r.err.find("event clone-progress"), r.err.find("event ")) << "no other event before the progress";

    // The rebuilt windowed executable, the source, the prefix.
    EXPECT_EQ(read_file(clone() / "OrvaneMP_Windowed.exe"),
              read_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/windowed/OrvaneMP_Windowed.exe"));
    // The pattern has to match the whole file: one source line, then a positive number without
    // leading zeros, then a newline and nothing more. The source is compared apart, as plain text,
    // so that characters in the path are not read as part of a pattern.
    EXPECT_TRUE(
        std::regex_match(read_file(data() / "install.state"), std::regex("source=(.*)\nimported=[1-9][0-9]*\n")));
    EXPECT_EQ(read_file(data() / "install.state").rfind("source=" + src.string() + "\n", 0), 0U);
    EXPECT_EQ(read_file(data() / "wineprefix.path"), (tmp_ / "pfx").string());

    EXPECT_TRUE(logged("prepare_clone: start original=Some(\"" + src.string() + "\")"));
    EXPECT_TRUE(logged("import_game: copied " + std::to_string(expected.size()) + "/" + std::to_string(total) +
                       ", skipped 0, src=\"" + src.string() + "\""));
    EXPECT_TRUE(logged("rebuild_windowed_exe: reconstructed OrvaneMP_Windowed.exe from OrvaneMP.exe + delta"));
    EXPECT_TRUE(logged("prepare_clone: ok dir=\"" + clone().string() + "\""));
}

// The first run makes the clone and the later ones find it in place. Each later step plants or
// removes a state file beforehand, to show which files are left alone and where a missing
// install.state takes its source from: the install found, then clone.state, then the clone's own
// path.
TEST_F(PrepareClone, CloneInPlaceIsLeftAloneAndOnlyMissingStateIsWritten) {
    fs::path src = tmp_ / "Games/Orvanhold";  // outside any prefix
    make_fixture_install(src);
    // Found through the remembered install path this time.
    write_file(home() / ".config/quellmoor-launcher.path", src.string() + "\n");
    ASSERT_EQ(invoke("prepare_clone").status, 0);
    EXPECT_FALSE(fs::exists(data() / "wineprefix.path"));
    write_file(data() / "wineprefix.path", "/old/prefix");
    write_file(data() / "install.state", "kept");
    // A file no install has: it would be lost if the clone were cleared and copied anew.
    write_file(clone() / "marker", "x");

    RunResult r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(true, clone().string(), std::nullopt));
    EXPECT_TRUE(progress_events(r).empty());
    EXPECT_EQ(read_file(data() / "install.state"), "kept");
    EXPECT_EQ(read_file(data() / "wineprefix.path"), "/old/prefix") << "a source outside a prefix leaves it";
    EXPECT_TRUE(fs::exists(clone() / "marker")) << "nothing was copied over the clone";

    // The install can still be found through the remembered path, so the new state names it as the
    // source.
    fs::remove(data() / "install.state");
    ASSERT_EQ(invoke("prepare_clone").status, 0);
    EXPECT_EQ(read_file(data() / "install.state").rfind("source=" + src.string() + "\nimported=", 0), 0U);

    // No install found any more: the old "clone.state" names the source; the clone's own path otherwise.
    fs::remove(home() / ".config/quellmoor-launcher.path");
    fs::remove(data() / "install.state");
    // Blanks and the tab around the path are trimmed, and everything from the first bar on is
    // ignored.
    write_file(data() / "clone.state", "  /mnt/old/Orvanhold \t|1700000000|more");
    ASSERT_EQ(invoke("prepare_clone").status, 0);
    EXPECT_EQ(read_file(data() / "install.state").rfind("source=/mnt/old/Orvanhold\nimported=", 0), 0U);
    // Has to go before the next run, since an existing state file would be kept and the fallback
    // would not show.
    fs::remove(data() / "install.state");
    // Only a blank stands before the bar, which names no source, so the clone's own path is used.
    write_file(data() / "clone.state", " |x");
    ASSERT_EQ(invoke("prepare_clone").status, 0);
    EXPECT_EQ(read_file(data() / "install.state").rfind("source=" + clone().string() + "\nimported=", 0), 0U);
}

// Completeness is judged after the copy, so progress is reported even though the import then
// fails. The failure must leave neither clone nor state file and must not touch the source.
TEST_F(PrepareClone, SourceMissingRequiredFilesLeavesNoClone) {
    fs::path src = tmp_ / "Orvanhold";
    make_fixture_install(src);
    fs::remove(src / "VxMath.dll");
    fs::remove(src / "NMO/env.nmo");
    fs::remove_all(src / "game/Textures");
    fs::create_directories(src / "game/Textures");  // present but empty counts as missing
    env_.set("ORVANE_GAME_DIR", src.string());
    // A folder left by an earlier failed import is replaced.
    write_file(clone() / "stale.txt", "old");

    RunResult r = invoke("prepare_clone");
    const std::string msg =
        "your game copy is incomplete \u2014 it is missing: VxMath.dll, NMO/env.nmo, game/Textures. The launcher "
        "can't build a working install from it. Get a complete copy of the game (see our Discord) and import again.";
    // Three gaps are within the limit of six, so all are named and no count of further ones
    // follows.
    EXPECT_EQ(r.out, answer(false, std::nullopt, msg));
    EXPECT_FALSE(fs::exists(clone())) << "the partial clone is removed";
    EXPECT_FALSE(progress_events(r).empty()) << "the copy itself ran";
    EXPECT_TRUE(
        logged("import_game: source incomplete \u2014 missing [\"VxMath.dll\", \"NMO/env.nmo\", "
               "\"game/Textures\"]"));
    EXPECT_TRUE(logged("prepare_clone: FAILED: " + msg));
    EXPECT_FALSE(fs::exists(data() / "install.state"));
    EXPECT_TRUE(fs::exists(src / "OrvaneMP.exe")) << "the source is never touched";
}

// Each source here passes as a game folder and is refused only for where it lies. The checks that
// no progress was reported and that the inner executable survives show that the refusal comes
// before the first copy or deletion.
TEST_F(PrepareClone, RefusedSourcesCopyAndDeleteNothing) {
    // The whole HOME as the game folder would copy the data folder into itself.
    make_fixture_install(home());
    env_.set("ORVANE_GAME_DIR", home().string());
    RunResult r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt,
                            "the folder " + home().string() + " holds the launcher's own data folder (" +
                                data().string() + ") \u2014 pick the game's own folder instead."));
    EXPECT_TRUE(progress_events(r).empty());
    EXPECT_FALSE(fs::exists(clone()));

    // A game inside a failed clone: importing would delete it first.
    fs::path inner = clone() / "sub";
    make_fixture_install(inner);
    env_.set("ORVANE_GAME_DIR", inner.string());
    r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt,
                            "the folder " + inner.string() + " lies inside the launcher's copy of the game (" +
                                clone().string() + ") \u2014 pick the game's own folder instead."));
    EXPECT_TRUE(fs::exists(inner / "OrvaneMP.exe"));
    EXPECT_TRUE(progress_events(r).empty());

    // The same through a symbolic link to the clone's inside.
    fs::create_directory_symlink(inner, tmp_ / "link");
    env_.set("ORVANE_GAME_DIR", (tmp_ / "link").string());
    r = invoke("prepare_clone");
    EXPECT_NE(r.out.find("lies inside the launcher's copy of the game"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(inner / "OrvaneMP.exe"));
}

// Three failures at different stages: no source at all, a source whose executable does not arrive
// in the copy, and no home folder to hold the data.
TEST_F(PrepareClone, NoSourceAndNoMainProgram) {
    RunResult r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt, "game folder not found"));
    EXPECT_TRUE(logged("prepare_clone: start original=None"));
    EXPECT_TRUE(logged("prepare_clone: FAILED: game folder not found"));

    // The executable is a link: the install passes the folder test, but links are never copied.
    fs::path src = tmp_ / "Orvanhold";
    make_fixture_install(src);
    fs::rename(src / "OrvaneMP.exe", tmp_ / "real.exe");
    // The folder test follows the link and sees a regular file, while the copy passes links over.
    // A link is not counted as skipped either, which is why the message says 0 items.
    fs::create_symlink(tmp_ / "real.exe", src / "OrvaneMP.exe");
    env_.set("ORVANE_GAME_DIR", src.string());
    r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt,
                            "import incomplete \u2014 the game's main program couldn't be copied (0 item(s) "
                            "skipped). If your game is installed at a drive root (e.g. E:\\), move it into a "
                            "subfolder such as E:\\Orvane and click Retry."));
    EXPECT_FALSE(fs::exists(clone())) << "the partial copy never becomes the clone";
    EXPECT_FALSE(fs::exists(data() / "game.staging")) << "and is not left behind";

    // The game variable is still set, yet the answer is now about the home folder: without one
    // there is no place for a clone, whatever the source.
    env_.set("HOME", std::nullopt);
    r = invoke("prepare_clone");
    EXPECT_EQ(r.out, answer(false, std::nullopt, "no home dir"));
}

}  // namespace
