// The clone import and prepare_clone, through the real dispatcher where the page's view matters.
#include "install/import.hpp"

#include <gtest/gtest.h>

#include <string>

#include "install/install.hpp"
#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using content_testing::CloneHome;
using content_testing::make_complete_install;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

TEST(Import, PrepareCloneCopiesWithProgressInOrder) {
    CloneHome home(false);
    const fs::path src = home.root() / "wine" / "drive_c" / "Games" / "Orvanhold";
    make_complete_install(src);
    write_file(src / "readme.txt", "extra");
    home.env.set("ORVANE_GAME_DIR", src.string());
    auto r = run_program({testing_support::qv_invoke_path().string(), "prepare_clone"});
    ASSERT_EQ(r.status, 0) << r.err;
    util::OJson want = install::CloneOut{true, util::path_text(home.game()), std::nullopt};
    EXPECT_EQ(r.out, util::dump(want) + "\n");

    auto events = lines_with(r.err, "event clone-progress ");
    const std::uint32_t total = 58;  // 56 required files, one texture, the readme
    ASSERT_EQ(events.size(), total + 1);
    EXPECT_EQ(events.front(), "event clone-progress {\"done\":0,\"file\":\"\",\"total\":58}");
    for (std::uint32_t i = 1; i <= total; ++i) {
        auto j = util::Json::parse(events[i].substr(std::string("event clone-progress ").size()));
        EXPECT_EQ(j["done"], i);
        EXPECT_EQ(j["total"], total);
        EXPECT_EQ(j["file"].get<std::string>().find('/'), std::string::npos);  // the name only
    }
    EXPECT_EQ(read_file(home.game() / "BuildingBlocks/Cameras.dll"), "content of BuildingBlocks/Cameras.dll");
    std::string state = read_file(home.data() / "install.state");
    EXPECT_EQ(state.rfind("source=" + src.string() + "\nimported=", 0), 0u) << state;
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
        fs::remove_all(src);
        make_complete_install(src);
        std::vector<std::string> gaps;
        for (std::size_t i = 1; i <= c.removed_files; ++i) {  // the executable stays
            fs::remove(src / files[i].path);
            gaps.push_back(files[i].path);
        }
        if (c.remove_textures) {
            fs::remove_all(src / "game/Textures");
            gaps.push_back("game/Textures");
        }
        auto out = install::import_game({});
        ASSERT_FALSE(out);
        std::string named;
        for (std::size_t i = 0; i < gaps.size() && i < 6; ++i) named += (i ? ", " : "") + gaps[i];
        EXPECT_EQ(out.error(), "your game copy is incomplete \u2014 it is missing: " + named + c.suffix +
                                   ". The launcher can't build a working install from it. Get a complete copy of the "
                                   "game (see our Discord) and import again.");
        std::error_code ec;
        EXPECT_FALSE(fs::exists(home.game(), ec));
        EXPECT_FALSE(fs::exists(home.data() / "install.state", ec));
    }
    EXPECT_NE(home.log().find("import_game: source incomplete \u2014 missing [\"game/Textures\"]"), std::string::npos);

    // Through the command: the same message, and a source without the executable gives the skipped message.
    fs::remove_all(src);
    make_complete_install(src);
    fs::remove(src / "VxMath.dll");
    auto r = run_program({testing_support::qv_invoke_path().string(), "prepare_clone"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.out.find(
            "\"ok\":false,\"dir\":null,\"error\":\"your game copy is incomplete \u2014 it is missing: VxMath.dll."),
        std::string::npos)
        << r.out;
}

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
    EXPECT_TRUE(fs::exists(inner / "OrvaneMP.exe", ec));
}

TEST(Import, AnExistingCloneOnlyGetsItsMissingStateFile) {
    CloneHome home(true);
    write_file(home.data() / "clone.state", "  /games/old place |1700000000|x\n");
    auto out = install::import_game([](std::uint32_t, std::uint32_t, const std::string&) { FAIL() << "progress"; });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, home.game());
    EXPECT_EQ(read_file(home.data() / "install.state").rfind("source=/games/old place\nimported=", 0), 0u);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.data() / "wineprefix.path", ec));  // the source is in no prefix

    write_file(home.data() / "install.state", "kept");
    ASSERT_TRUE(install::import_game({}));
    EXPECT_EQ(read_file(home.data() / "install.state"), "kept");

    CloneHome bare(false);
    auto none = install::import_game({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "game folder not found");
}

TEST(Import, PathWithin) {
    EXPECT_TRUE(install::path_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(install::path_within("/a/b", "/a/b/"));
    EXPECT_TRUE(install::path_within("/a/b/../b/c", "/a/b"));
    EXPECT_FALSE(install::path_within("/a/bc", "/a/b"));
    EXPECT_FALSE(install::path_within("/a", "/a/b"));
}

}  // namespace
