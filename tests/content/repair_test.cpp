// Repair of required files from the player's install: the core with digests, and the command end to end.
#include "content/repair.hpp"

#include <gtest/gtest.h>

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

TEST(RepairCore, CopiesExactlyTheGapsAndReportsWhatStaysBroken) {
    TempDir t;
    const fs::path game = t / "game";
    const fs::path src = t / "src";
    write_file(game / "good.dll", "good");
    write_file(game / "corrupt.dll", "bad!");
    write_file(src / "good.dll", "other good");  // present and fine in the clone: never copied
    write_file(src / "corrupt.dll", "good");
    write_file(src / "VxMath.dll", "vx");
    write_file(src / "same-bad.dll", "also bad");
    write_file(game / "same-bad.dll", "bad");
    for (int i = 0; i < 120; ++i) write_file(src / "game/Textures" / ("t" + std::to_string(i) + ".dds"), "t");
    fs::create_directories(src / "Empty");
    std::vector<RequiredFile> req = {{"good.dll", std::nullopt, std::nullopt},
                                     {"corrupt.dll", sha("good"), 4},
                                     {"VxMath.dll", std::nullopt, std::nullopt},
                                     {"same-bad.dll", sha("good"), std::nullopt},
                                     {"nowhere.dll", std::nullopt, std::nullopt}};
    std::vector<std::string> dirs = {"game/Textures", "Empty"};
    auto r = content::repair_required_core(game, src, req, dirs);
    EXPECT_EQ(r.copied,
              (std::vector<std::string>{"VxMath.dll", "corrupt.dll", "same-bad.dll", "game/Textures/ (120 files)"}));
    EXPECT_EQ(r.still_broken, (std::vector<std::string>{"nowhere.dll", "same-bad.dll", "Empty/"}));
    EXPECT_EQ(read_file(game / "good.dll"), "good");
    EXPECT_EQ(read_file(game / "corrupt.dll"), "good");

    auto none = content::repair_required_core(t / "game2", std::nullopt, req, {});
    EXPECT_TRUE(none.copied.empty());
    EXPECT_EQ(none.still_broken.size(), req.size());
}

TEST(RepairCommand, RestoresFromThePlayersInstall) {
    CloneHome home;
    const fs::path src = home.root() / "src";
    make_complete_install(src);
    make_complete_install(home.game());
    fs::remove(home.game() / "VxMath.dll");
    fs::remove(home.game() / "NMO/env.nmo");
    fs::remove_all(home.game() / "game/Textures");
    write_file(home.data() / "verify.state", "1|1|x|a\n");
    home.env.set("ORVANE_GAME_DIR", src.string());
    auto r = run_program({testing_support::qv_invoke_path().string(), "repair_required"});
    ASSERT_EQ(r.status, 0) << r.err;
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

TEST(RepairCommand, WithoutThePlayersInstall) {
    CloneHome home;
    make_complete_install(home.game());
    content::RepairOut clean = app::repair_required_cmd();
    EXPECT_TRUE(clean.ok);
    EXPECT_EQ(clean.error, std::string(content::kOriginalNotFound));

    fs::remove(home.game() / "CK2.dll");
    fs::remove(home.game() / "arr_text.txt");
    content::RepairOut gaps = app::repair_required_cmd();
    EXPECT_FALSE(gaps.ok);
    EXPECT_TRUE(gaps.copied.empty());
    EXPECT_EQ(gaps.still_broken, (std::vector<std::string>{"CK2.dll", "arr_text.txt"}));
    EXPECT_EQ(gaps.error, std::string(content::kOriginalNotFound));

    fs::remove_all(home.game());
    EXPECT_EQ(app::repair_required_cmd().error, std::string("game folder not found"));
}

}  // namespace
