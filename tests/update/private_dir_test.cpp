// The sweep of the folders earlier self-updates left takes only the folder it listed: one put at the name after
// the listing (by another program of the player's) is left whole.
#include "update/private_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/step_hooks.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(UpdateDirSweep, AFolderPutAtTheNameAfterTheListingStays) {
    TempDir t;
    const fs::path base = t / "tmp";
    const std::string name = std::string(update::kUpdateDirPrefix) + "a1B2c3";
    write_file(base / name / "package", "left by a cut-off update");
    write_file(t / "mine" / "notes.txt", "the player's own");
    testing_support::before_open_dir(name, [&] {
        fs::rename(base / name, t / "away");
        fs::rename(t / "mine", base / name);
    });
    const std::uint32_t removed = update::sweep_update_dirs(base);
    EXPECT_FALSE(testing_support::step_pending()) << "the sweep never opened the folder";
    testing_support::clear_steps();
    EXPECT_EQ(removed, 0U);
    ASSERT_TRUE(fs::exists(base / name / "notes.txt")) << "the sweep removed what took the folder's place";
    EXPECT_EQ(read_file(base / name / "notes.txt"), "the player's own");
}

}  // namespace
