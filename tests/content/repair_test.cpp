// Repair of required files from the player's install: the core with digests, and the command end to end.
#include "content/repair.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "app/content_commands.hpp"
#include "content/content.hpp"
#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using content::RequiredFile;
using content_testing::CloneHome;
using content_testing::make_complete_install;
using content_testing::sha;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

// Expected text for a repair that finds no copy of the player's install. It is compared whole,
// both with the error field of an in-process call and inside printed JSON, so a change of one
// character, the dash included, breaks these tests.
const std::string kNoOriginal =
    "original game copy not found \u2014 use LOCATE GAME or get a complete copy (see our Discord)";

// The command's core is called directly on two plain folders, so digests and sizes can be chosen
// per file. Each required file stands for one state: good, corrupt, missing, corrupt on both
// sides, and missing on both sides.
TEST(RepairCore, CopiesExactlyTheGapsAndReportsWhatStaysBroken) {
    TempDir t;
    const fs::path game = t / "game";
    const fs::path src = t / "src";
    write_file(game / "good.dll", "good");
    // Four bytes, like the "good" that is required, so the size check of 4 passes and the digest
    // alone shows the damage.
    write_file(game / "corrupt.dll", "bad!");
    write_file(src / "good.dll", "other good");  // present and fine in the clone: never copied
    write_file(src / "corrupt.dll", "good");
    write_file(src / "VxMath.dll", "vx");
    // The source is wrong too, but differently from the clone. The file is still copied, and the
    // check after the copy finds it bad, which is why the name appears in both result lists.
    write_file(src / "same-bad.dll", "also bad");
    write_file(game / "same-bad.dll", "bad");
    // A folder is reported as a single entry with a file count, so these 120 files become
    // "game/Textures/ (120 files)" and not 120 names.
    for (int i = 0; i < 120; ++i) write_file(src / "game/Textures" / ("t" + std::to_string(i) + ".dds"), "t");
    // The folder exists in the source but holds nothing to copy, so the clone gains no files and
    // it ends up as "Empty/" among the broken.
    fs::create_directories(src / "Empty");
    std::vector<RequiredFile> req = {{"good.dll", std::nullopt, std::nullopt},
                                     {"corrupt.dll", sha("good"), 4},
                                     {"VxMath.dll", std::nullopt, std::nullopt},
                                     {"same-bad.dll", sha("good"), std::nullopt},
                                     {"nowhere.dll", std::nullopt, std::nullopt}};
    std::vector<std::string> dirs = {"game/Textures", "Empty"};
    auto r = content::repair_required_core(game, src, req, dirs);
    // The order is not that of req. Missing files come first, then files whose content failed the
    // check, then folders, each group in the order it was given. So VxMath.dll, third in req, is
    // listed before corrupt.dll, which is second.
    EXPECT_EQ(r.copied,
              (std::vector<std::string>{"VxMath.dll", "corrupt.dll", "same-bad.dll", "game/Textures/ (120 files)"}));
    EXPECT_EQ(r.still_broken, (std::vector<std::string>{"nowhere.dll", "same-bad.dll", "Empty/"}));
    EXPECT_EQ(read_file(game / "good.dll"), "good");
    EXPECT_EQ(read_file(game / "corrupt.dll"), "good");

    // Neither a clone folder nor a source: the call still returns normally, and all five entries
    // count as broken, even good.dll, which has no digest to fail.
    auto none = content::repair_required_core(t / "game2", std::nullopt, req, {});
    EXPECT_TRUE(none.copied.empty());
    EXPECT_EQ(none.still_broken.size(), req.size());
}

// A copy that cannot be put in place is not listed as copied, and what it was for stays broken.
TEST(RepairCore, ACopyThatFailsIsNotListed) {
    TempDir t;
    const fs::path game = t / "game";
    const fs::path src = t / "src";
    write_file(src / "occupied.dll", "o");
    // The folder is not empty, so a file cannot be renamed over it. Its content is read again at
    // the end to show that the failed copy did not clear it away.
    write_file(game / "occupied.dll" / "keep.txt", "a folder that a file cannot replace");
    write_file(src / "under/file.dll", "u");
    // The parent of under/file.dll is a file, so the folder needed for the copy cannot be created.
    write_file(game / "under", "a regular file where a folder should be");
    write_file(src / "fine.dll", "f");
    write_file(src / "Textures/a.dds", "t");
    write_file(game / "Textures", "a regular file where the folder should be");
    const std::vector<RequiredFile> req = {{"occupied.dll", std::nullopt, std::nullopt},
                                           {"under/file.dll", std::nullopt, std::nullopt},
                                           {"fine.dll", std::nullopt, std::nullopt}};
    // The file that can be copied comes last in req, after both that cannot, so its presence in
    // the result shows that one failure does not stop the rest.
    auto r = content::repair_required_core(game, src, req, {"Textures"});
    EXPECT_EQ(r.copied, std::vector<std::string>{"fine.dll"});
    EXPECT_EQ(r.still_broken, (std::vector<std::string>{"occupied.dll", "under/file.dll", "Textures/"}));
    EXPECT_EQ(read_file(game / "occupied.dll" / "keep.txt"), "a folder that a file cannot replace");
    EXPECT_EQ(read_file(game / "under"), "a regular file where a folder should be");
}

// Runs the command as a separate program and checks everything it leaves behind: the printed
// answer, the restored file, the verification state and the log line.
TEST(RepairCommand, RestoresFromThePlayersInstall) {
    CloneHome home;
    const fs::path src = home.root() / "src";
    make_complete_install(src);
    make_complete_install(home.game());
    fs::remove(home.game() / "VxMath.dll");
    fs::remove(home.game() / "NMO/env.nmo");
    fs::remove_all(home.game() / "game/Textures");
    write_file(home.data() / "verify.state", "1|1|x|a\n");
    // Has to be set before the program starts, because this is how it learns where the player's
    // install is.
    home.env.set("ORVANE_GAME_DIR", src.string());
    auto r = run_program({testing_support::qv_invoke_path().string(), "repair_required"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fields are ok, copied, still_broken and error, in that order. The expected output is
    // made by serialising the real result type, so the comparison covers the whole line. The count
    // label stays "files" even for one file.
    util::OJson want =
        content::RepairOut{true, {"VxMath.dll", "NMO/env.nmo", "game/Textures/ (1 files)"}, {}, std::nullopt};
    EXPECT_EQ(r.out, util::dump(want) + "\n");
    EXPECT_EQ(read_file(home.game() / "VxMath.dll"), "content of VxMath.dll");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.data() / "verify.state", ec));
    EXPECT_NE(home.log().find("repair_required: seed=Some(\"" + src.string() +
                              "\") copied=[\"VxMath.dll\", \"NMO/env.nmo\", \"game/Textures/ (1 files)\"] "
                              "still_broken=[]"),
              std::string::npos);
}

// ok and error are independent here. With a complete clone ok is true while error still says that
// no install was found, so a caller must not read a set error as a failed repair.
TEST(RepairCommand, WithoutThePlayersInstall) {
    CloneHome home;
    make_complete_install(home.game());
    content::RepairOut clean = app::repair_required_cmd();
    EXPECT_TRUE(clean.ok);
    EXPECT_EQ(clean.error, kNoOriginal);

    fs::remove(home.game() / "CK2.dll");
    fs::remove(home.game() / "arr_text.txt");
    content::RepairOut gaps = app::repair_required_cmd();
    EXPECT_FALSE(gaps.ok);
    EXPECT_TRUE(gaps.copied.empty());
    EXPECT_EQ(gaps.still_broken, (std::vector<std::string>{"CK2.dll", "arr_text.txt"}));
    EXPECT_EQ(gaps.error, kNoOriginal);

    // Without the clone folder the answer changes to its own message, which takes precedence over
    // the missing install, although that is still missing too.
    fs::remove_all(home.game());
    EXPECT_EQ(app::repair_required_cmd().error, std::string("game folder not found"));
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using content_testing::HomeOnlyTest;
using content_testing::invoke;
using content_testing::make_fixture_install;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::write_file;

// Builds the exact line the command prints. The tests compare text, not parsed JSON, so the key
// order, the null for an absent error and the final newline all matter.
std::string repair_answer(bool ok, const std::vector<std::string>& copied, const std::vector<std::string>& broken,
                          const std::optional<std::string>& error) {
    util::OJson j = util::OJson::object();
    j["ok"] = ok;
    j["copied"] = copied;
    j["still_broken"] = broken;
    j["error"] = error ? util::OJson(*error) : util::OJson(nullptr);
    return j.dump() + "\n";
}

// repair_required through qv-invoke and the core, from a home found through HOME alone, with the fixture
// install as both the clone and the player's copy.
class RepairRequired : public HomeOnlyTest {
protected:
    // The loader is removed from the clone alone, yet no expected answer below names it: its
    // absence is not reported as a gap, and it is not copied back from the install.
    void SetUp() override {
        make_fixture_install(src());
        make_fixture_install(clone());
        fs::remove(clone() / "TnlHookLoader.dll");
    }
    // This folder is filled for every test, but the command does not find it by itself: the test
    // that leaves ORVANE_GAME_DIR unset gets seed=None although the folder is there.
    [[nodiscard]] fs::path src() const { return tmp_ / "Orvanhold"; }
};

TEST_F(RepairRequired, RestoresFromThePlayersInstallAndReportsWhatStaysBroken) {
    env_.set("ORVANE_GAME_DIR", src().string());
    fs::remove(clone() / "VxMath.dll");
    fs::remove(clone() / "BuildingBlocks/Cameras.dll");
    fs::remove_all(clone() / "game/Textures");
    // Missing from both: stays broken.
    fs::remove(clone() / "NMO/menu.nmo");
    fs::remove(src() / "NMO/menu.nmo");
    // A stale windowed executable beside the right base is rebuilt; the hash cache is dropped.
    write_file(clone() / "OrvaneMP_Windowed.exe", "stale");
    write_file(data() / "verify.state", "1|2|abc|VxMath.dll\n");

    // The exit status is 0 even though one file stays broken. An incomplete repair is told by ok
    // in the answer, not by the status.
    RunResult r = invoke("repair_required");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, repair_answer(false, {"VxMath.dll", "BuildingBlocks/Cameras.dll", "game/Textures/ (5 files)"},
                                   {"NMO/menu.nmo"}, std::nullopt));
    for (const char* rel : {"VxMath.dll", "BuildingBlocks/Cameras.dll", "game/Textures/t4.dds"}) {
        EXPECT_EQ(read_file(clone() / rel), read_file(src() / rel)) << rel;
    }
    // The rebuilt executable must equal the stored fixture byte for byte. It does not appear in
    // the copied list checked above, as it does not come from the install.
    EXPECT_EQ(read_file(clone() / "OrvaneMP_Windowed.exe"),
              read_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/windowed/OrvaneMP_Windowed.exe"));
    EXPECT_FALSE(fs::exists(data() / "verify.state"));
    EXPECT_TRUE(logged("repair_required: seed=Some(\"" + src().string() +
                       "\") copied=[\"VxMath.dll\", \"BuildingBlocks/Cameras.dll\", \"game/Textures/ (5 files)\"] "
                       "still_broken=[\"NMO/menu.nmo\"]"));

    // Once the install has the file again, nothing is left broken.
    write_file(src() / "NMO/menu.nmo", "menu");
    // The second run copies just the one new file, because what the first run restored now passes
    // as present.
    r = invoke("repair_required");
    EXPECT_EQ(r.out, repair_answer(true, {"NMO/menu.nmo"}, {}, std::nullopt));
}

TEST_F(RepairRequired, WithoutThePlayersInstallNothingIsCopied) {
    fs::remove(clone() / "CK2.dll");
    fs::remove_all(clone() / "game/Textures");
    RunResult r = invoke("repair_required");
    EXPECT_EQ(r.out, repair_answer(false, {}, {"CK2.dll", "game/Textures/"}, kNoOriginal));
    EXPECT_TRUE(logged("repair_required: seed=None copied=[] still_broken=[\"CK2.dll\", \"game/Textures/\"]"));

    // One byte is enough to close each gap: this file is judged by presence here, and a folder
    // counts as present once it holds a file.
    write_file(clone() / "CK2.dll", "x");
    write_file(clone() / "game/Textures/a.dds", "x");
    r = invoke("repair_required");
    EXPECT_EQ(r.out, repair_answer(true, {}, {}, kNoOriginal)) << "the message stands even when nothing is broken";

    // With the whole clone gone both lists are empty. The missing files are not listed one by one,
    // and the error alone tells what happened.
    fs::remove_all(clone());
    r = invoke("repair_required");
    EXPECT_EQ(r.out, repair_answer(false, {}, {}, std::string("game folder not found")));
}

TEST_F(RepairRequired, CorruptFilesAreCopiedAndCheckedAgain) {
    const std::string good = "the right engine";
    write_file(src() / "CK2.dll", good);
    write_file(clone() / "CK2.dll", "a damaged engine");
    // Five bytes where four are required, and the install's copy has three, so the size check
    // fails both before and after the copy.
    write_file(clone() / "VSL.dll", "12345");
    write_file(src() / "VSL.dll", "123");  // the install's copy is just as wrong
    // Wrong content in a file that is then made read-only. The repair has to replace it, since an
    // ordinary user could not open it for writing.
    write_file(clone() / "Plugins/WavReader.dll", "read-only");
    ::chmod((clone() / "Plugins/WavReader.dll").c_str(), 0444);
    fs::create_directories(clone() / "extra");  // empty in both: stays missing
    fs::create_directories(src() / "extra");
    // Each entry is a path, a digest and a size. An empty optional means that property is not
    // checked, so with both empty the file only has to exist.
    const std::vector<content::RequiredFile> required = {
        {"CK2.dll", util::sha256_hex(good), std::nullopt},
        {"VSL.dll", std::nullopt, 4},
        {"Plugins/WavReader.dll", util::sha256_hex("Plugins/WavReader.dll"), std::nullopt},
        {"../outside.dll", std::nullopt, std::nullopt},  // never checked, never copied
        {"VxMath.dll", std::nullopt, std::nullopt},
    };
    // Gives "../outside.dll" a real file to resolve to from the source folder, so its absence from
    // both lists below is due to the path being refused and not to a missing source.
    write_file(tmp_ / "outside.dll", "x");

    content::RepairLists r = content::repair_required_core(clone(), src(), required, {"game/Textures", "extra"});
    EXPECT_EQ(r.copied, (std::vector<std::string>{"CK2.dll", "VSL.dll", "Plugins/WavReader.dll"}));
    EXPECT_EQ(r.still_broken, (std::vector<std::string>{"VSL.dll", "extra/"}));
    EXPECT_EQ(read_file(clone() / "CK2.dll"), good);
    EXPECT_EQ(read_file(clone() / "Plugins/WavReader.dll"), "Plugins/WavReader.dll");

    // The same lists without a source: nothing copied, everything still broken in its order.
    write_file(clone() / "CK2.dll", "damaged again");
    fs::remove(clone() / "VxMath.dll");
    // VSL.dll now has the three bytes copied by the first call and still fails the size of 4.
    // VxMath.dll, last in the list, is reported first because it is missing and not merely
    // damaged.
    r = content::repair_required_core(clone(), std::nullopt, required, {"extra"});
    EXPECT_TRUE(r.copied.empty());
    EXPECT_EQ(r.still_broken, (std::vector<std::string>{"VxMath.dll", "CK2.dll", "VSL.dll", "extra/"}));
}

}  // namespace
