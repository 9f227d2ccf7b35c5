// A saved configuration reaches the disk: a real qv-invoke run under a preloaded shim that logs every flush and
// rename, so a file written through the temporary-file writer is seen flushed before it takes its name and its
// folder flushed after.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/flush_log.hpp"
#include "support/launcher_home.hpp"
#include "support/temp_dir.hpp"
#include "support/texture_sets.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::expect_durable;
using testing_support::joined;
using testing_support::read_file;
using testing_support::write_file;

class DurableWrite : public ::testing::Test {
protected:
    [[nodiscard]] fs::path game() const { return home_.game(); }

    // One `save` under the shim; answers the log's lines.
    std::vector<std::string> save() {
        auto log = invoke("save", R"({"settings":{"host":"h","room":"R","queue":4,"fullscreen":true,"width":800,)"
                                  R"("height":600}})");
        EXPECT_EQ(answer_, "null\n");
        return log;
    }

    // One command run by qv-invoke under the shim; answers the log's lines.
    std::vector<std::string> invoke(const char* command, const std::string& args) {
        const fs::path log = home_.root() / "flushes.log";
        fs::remove(log);
        auto r = home_.invoke(command, args, {{"LD_PRELOAD", QV_RECORD_FSYNCS}, {"QV_FSYNC_LOG", log.string()}});
        EXPECT_EQ(r.status, 0) << r.err;
        answer_ = r.out;
        return testing_support::flush_log(log);
    }

    testing_support::LauncherHome home_{true};
    std::string answer_;
};

TEST_F(DurableWrite, SavedConfigurationIsFlushedBeforeItsRenameAndItsFolderAfter) {
    // First save: every file is created whole; the second replaces the files that are now there. arena_link.ini
    // is a private file written through the same writer; the preferences file lies in the configuration folder.
    for (const char* round : {"created", "edited"}) {
        SCOPED_TRACE(round);
        auto log = save();
        expect_durable(log, game() / "Config.ini", "Config.ini");
        expect_durable(log, game() / "BuildingBlocks" / "arena_link.ini", "arena_link.ini");
        expect_durable(log, game() / "BuildingBlocks" / "zz_gamepad.ini", "zz_gamepad.ini");
        expect_durable(log, home_.prefs(), "quellmoor-launcher.conf");
    }
    EXPECT_NE(read_file(game() / "Config.ini").find("Width=800"), std::string::npos);
    EXPECT_EQ(read_file(game() / "BuildingBlocks" / "zz_gamepad.ini"), "[gamepad]\nenabled=0\n");
    EXPECT_EQ(read_file(home_.prefs()),
              "gamescope=0\ngamescope_args=\nskip_menu=0\ninstant_queue=0\nproton=0\nfullscreen=1\ngamepad=0\n");
}

// Replacing a file whole must not widen or narrow what the player set on it: the new file takes the old one's
// permission bits, and its other lines stay.
TEST_F(DurableWrite, ReplacedPreferencesAndGamepadFilesKeepTheirMode) {
    const fs::path prefs = home_.prefs();
    const fs::path pad = game() / "BuildingBlocks" / "zz_gamepad.ini";
    write_file(prefs, "proton=1\n");
    write_file(pad, "[other]\nkeep=1\n");
    ASSERT_EQ(::chmod(prefs.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(pad.c_str(), 0604), 0);
    (void)save();
    struct stat st {};
    ASSERT_EQ(::stat(prefs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    ASSERT_EQ(::stat(pad.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604U);
    EXPECT_EQ(read_file(pad), "[gamepad]\nenabled=0\n[other]\nkeep=1\n");
    EXPECT_FALSE(fs::exists(prefs.string() + ".atomic.tmp"));
    EXPECT_FALSE(fs::exists(pad.string() + ".atomic.tmp"));
}

// A texture switch marks the active set as being switched, on disk, before its first copy, and names the set
// once the last file is in: each marker write flushed before its rename and its folder after.
TEST_F(DurableWrite, TextureMarkerIsFlushedAsTheSwitchBeginsAndAsItEnds) {
    testing_support::make_texture_sets(game());
    auto log = invoke("set_textures", R"({"hd":true})");
    EXPECT_EQ(answer_, "null\n");
    const fs::path marker = game() / "game" / "Textures" / ".texture-set";
    const std::size_t first = expect_durable(log, marker, "the switching mark");
    ASSERT_NE(first, std::string::npos);
    const std::string copied = "/" + testing_support::texture_name(0);
    const auto texture =
        std::find_if(log.begin() + static_cast<std::ptrdiff_t>(first), log.end(),
                     [&](const std::string& l) { return l.starts_with("rename ") && l.ends_with(copied); });
    EXPECT_NE(texture, log.end()) << "no texture put in place after the mark\n" << joined(log);
    expect_durable(log, marker, "the set's name", first + 1);
    EXPECT_EQ(read_file(marker), "hd");
}

}  // namespace
