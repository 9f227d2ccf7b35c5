// A verification in another launcher (run at every start) while this one writes the game's files: it sweeps the
// game folder, and must leave the temporary file of every write still running.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/app.hpp"
#include "game_config/textures.hpp"
#include "support/clone_home.hpp"
#include "support/step_hooks.hpp"
#include "support/temp_dir.hpp"
#include "support/texture_sets.hpp"
#include "support/tree_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

// `verify_install` through qv-invoke, in the folders the test has set: a launcher of its own.
void verify_in_another_launcher(std::string& answer) {
    auto r = testing_support::run_program(
        {testing_support::qv_invoke_path().string(), "verify_install", R"({"host":"","full":false})"});
    answer = r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.err;
}

TEST(BesideVerification, WritesKeepTheirTemporaryFiles) {
    struct Case {
        std::string what;
        std::string suffix;  // the temporary name at whose rename the other launcher verifies
        std::function<util::Status(const fs::path& game)> write;
        std::function<void(const fs::path& game)> check;
    };
    const Case cases[] = {
        {"a texture switch", ".dds.repair.tmp", [](const fs::path& g) { return game_config::apply_textures(g, true); },
         [](const fs::path& g) {
             EXPECT_EQ(testing_support::texture_mix(g).hd, testing_support::kTextureCount);
             EXPECT_EQ(testing_support::texture_marker_text(g), "hd");
         }},
        {"a settings save, at Config.ini", "Config.ini.atomic.tmp",
         [](const fs::path&) {
             game_config::Settings s;
             s.width = 1920;
             s.height = 1440;
             return app::save(s);
         },
         [](const fs::path& g) { EXPECT_NE(read_file(g / "Config.ini").find("1920"), std::string::npos); }},
        {"a settings save, at the hook's file", "arena_link.ini.atomic.tmp",
         [](const fs::path&) {
             game_config::Settings s;
             s.room = "north";
             return app::save(s);
         },
         [](const fs::path& g) {
             EXPECT_NE(read_file(g / "BuildingBlocks/arena_link.ini").find("north"), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        content_testing::CloneHome home;
        testing_support::make_texture_sets(home.game());
        std::string verified;
        testing_support::before_rename(c.suffix, [&] { verify_in_another_launcher(verified); });
        auto st = c.write(home.game());
        EXPECT_FALSE(testing_support::step_pending()) << "the write never reached its rename";
        testing_support::clear_steps();
        EXPECT_NE(verified.find("\"ok\":"), std::string::npos) << verified;
        if (!st) {
            ADD_FAILURE() << st.error();
            continue;
        }
        c.check(home.game());
        EXPECT_EQ(testing_support::temporaries_below(home.game()), std::vector<std::string>{});
    }
}

}  // namespace
