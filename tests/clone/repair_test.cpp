// Repair of required files through qv-invoke repair_required, and the core against lists with digests.
#include "content/repair.hpp"

#include "clone_fixture.hpp"
#include "util/text.hpp"

namespace {

using namespace clone_test;

const std::string kNoOriginal =
    "original game copy not found \u2014 use LOCATE GAME or get a complete copy (see our Discord)";

// Builds the whole expected output of repair_required as text, keys in this order. Empty lists are
// written as [] and an absent error as null. The error does not follow from ok: the tests expect
// both ok true with a message and ok false with null.
std::string answer(bool ok, const std::vector<std::string>& copied, const std::vector<std::string>& broken,
                   const std::optional<std::string>& error) {
    util::OJson j = util::OJson::object();
    j["ok"] = ok;
    j["copied"] = copied;
    j["still_broken"] = broken;
    j["error"] = error ? util::OJson(*error) : util::OJson(nullptr);
    return j.dump() + "\n";
}

class Repair : public CloneFixture {
protected:
    // The base SetUp runs first, since it clears the environment and creates HOME, under which the
    // clone lies. Source and clone then start out equal except for the hook library, so a test
    // only has to make its own damage. ORVANE_GAME_DIR stays unset; a test that wants the player's
    // install found sets it.
    void SetUp() override {
        CloneFixture::SetUp();
        make_install(src());
        make_install(clone());
        fs::remove(clone() / "TnlHookLoader.dll");
    }
    [[nodiscard]] fs::path src() const { return tmp / "Orvanhold"; }
};

TEST_F(Repair, RestoresFromThePlayersInstallAndReportsWhatStaysBroken) {
    env.set("ORVANE_GAME_DIR", src().string());
    fs::remove(clone() / "VxMath.dll");
    fs::remove(clone() / "BuildingBlocks/Cameras.dll");
    // The whole folder goes, and the repair reports it as one entry with a count: make_install
    // wrote t0.dds to t4.dds, hence "(5 files)".
    fs::remove_all(clone() / "game/Textures");
    // Missing from both: stays broken.
    fs::remove(clone() / "NMO/menu.nmo");
    fs::remove(src() / "NMO/menu.nmo");
    // A stale windowed executable beside the right base is rebuilt; the hash cache is dropped.
    write_file(clone() / "OrvaneMP_Windowed.exe", "stale");
    write_file(data() / "verify.state", "1|2|abc|VxMath.dll\n");

    RunResult r = invoke("repair_required");
    ASSERT_EQ(r.status, 0) << r.err;
    // One file that stays broken makes ok false, while the error stays null because a source was
    // found.
    EXPECT_EQ(r.out, answer(false, {"VxMath.dll", "BuildingBlocks/Cameras.dll", "game/Textures/ (5 files)"},
                            {"NMO/menu.nmo"}, std::nullopt));
    for (const char* rel : {"VxMath.dll", "BuildingBlocks/Cameras.dll", "game/Textures/t4.dds"}) {
        EXPECT_EQ(read_file(clone() / rel), read_file(src() / rel)) << rel;
    }
    EXPECT_EQ(read_file(clone() / "OrvaneMP_Windowed.exe"),
              read_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/windowed/OrvaneMP_Windowed.exe"));
    EXPECT_FALSE(fs::exists(data() / "verify.state"));
    EXPECT_TRUE(logged("repair_required: seed=Some(\"" + src().string() +
                       "\") copied=[\"VxMath.dll\", \"BuildingBlocks/Cameras.dll\", \"game/Textures/ (5 files)\"] "
                       "still_broken=[\"NMO/menu.nmo\"]"));

    // Once the install has the file again, nothing is left broken.
    write_file(src() / "NMO/menu.nmo", "menu");
    r = invoke("repair_required");
    // Only what this run copied is listed; the files restored by the first run are not repeated.
    EXPECT_EQ(r.out, answer(true, {"NMO/menu.nmo"}, {}, std::nullopt));
}

TEST_F(Repair, WithoutThePlayersInstallNothingIsCopied) {
    fs::remove(clone() / "CK2.dll");
    fs::remove_all(clone() / "game/Textures");
    RunResult r = invoke("repair_required");
    // A broken folder is named with a trailing slash, after the files.
    EXPECT_EQ(r.out, answer(false, {}, {"CK2.dll", "game/Textures/"}, kNoOriginal));
    EXPECT_TRUE(logged("repair_required: seed=None copied=[] still_broken=[\"CK2.dll\", \"game/Textures/\"]"));

    // One byte is enough here: this file passes by being present, and a single file makes the
    // folder count as filled.
    write_file(clone() / "CK2.dll", "x");
    write_file(clone() / "game/Textures/a.dds", "x");
    r = invoke("repair_required");
    EXPECT_EQ(r.out, answer(true, {}, {}, kNoOriginal)) << "the message stands even when nothing is broken";

    // Without a clone there is nothing to check, so both lists are empty and the error names the
    // game folder, not the original copy.
    fs::remove_all(clone());
    r = invoke("repair_required");
    EXPECT_EQ(r.out, answer(false, {}, {}, std::string("game folder not found")));
}

TEST_F(Repair, CorruptFilesAreCopiedAndCheckedAgain) {
    const std::string good = "the right engine";
    write_file(src() / "CK2.dll", good);
    write_file(clone() / "CK2.dll", "a damaged engine");
    // The list below asks for 4 bytes; the clone has 5 and the install 3. The file is copied and
    // then fails the second check, so it appears in both result lists.
    write_file(clone() / "VSL.dll", "12345");
    write_file(src() / "VSL.dll", "123");  // the install's copy is just as wrong
    // The text differs from the digest asked for below, and mode 0444 means the repair has to
    // replace a file that is not writable.
    write_file(clone() / "Plugins/WavReader.dll", "read-only");
    ::chmod((clone() / "Plugins/WavReader.dll").c_str(), 0444);
    fs::create_directories(clone() / "extra");  // empty in both: stays missing
    fs::create_directories(src() / "extra");
    const std::vector<content::RequiredFile> required = {
        {"CK2.dll", util::sha256_hex(good), std::nullopt},
        {"VSL.dll", std::nullopt, 4},
        {"Plugins/WavReader.dll", util::sha256_hex("Plugins/WavReader.dll"), std::nullopt},
        {"../outside.dll", std::nullopt, std::nullopt},  // never checked, never copied
        {"VxMath.dll", std::nullopt, std::nullopt},
    };
    // Seen from the source folder, "../outside.dll" names this file. A copy would therefore find
    // something to read, and only the path rule keeps the entry out of both lists.
    write_file(tmp / "outside.dll", "x");

    content::RepairLists r = content::repair_required_core(clone(), src(), required, {"game/Textures", "extra"});
    // VxMath.dll and game/Textures are intact in the clone, so they are in neither list.
    EXPECT_EQ(r.copied, (std::vector<std::string>{"CK2.dll", "VSL.dll", "Plugins/WavReader.dll"}));
    EXPECT_EQ(r.still_broken, (std::vector<std::string>{"VSL.dll", "extra/"}));
    EXPECT_EQ(read_file(clone() / "CK2.dll"), good);
    EXPECT_EQ(read_file(clone() / "Plugins/WavReader.dll"), "Plugins/WavReader.dll");

    // The same lists without a source: nothing copied, everything still broken in its order.
    write_file(clone() / "CK2.dll", "damaged again");
    fs::remove(clone() / "VxMath.dll");
    r = content::repair_required_core(clone(), std::nullopt, required, {"extra"});
    EXPECT_TRUE(r.copied.empty());
    // Missing files come before corrupt ones, and folders last. VxMath.dll is therefore first
    // although it ends the required list. VSL.dll now has the install's 3 bytes, which is still
    // not 4.
    EXPECT_EQ(r.still_broken, (std::vector<std::string>{"VxMath.dll", "CK2.dll", "VSL.dll", "extra/"}));
}

}  // namespace
