// Symbolic links planted inside the clone against synchronisation, verification with its healing sync, and
// repair; and manifest entries whose old temporary names collided.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/content_commands.hpp"
#include "app/recording_handle.hpp"
#include "content/repair.hpp"
#include "content/sync.hpp"
#include "content/verify.hpp"
#include "support/clone_home.hpp"
#include "support/content_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "util/beneath.hpp"

namespace {

namespace fs = std::filesystem;
using content::RequiredFile;
using content_testing::CloneHome;
using testing_support::ContentServer;
using testing_support::read_file;
using testing_support::snapshot;
using testing_support::temporaries_below;
using testing_support::write_file;

struct LinkCase {
    const char* what;
    const char* link;  // where the folder link sits in the clone
    bool points_out;   // to a folder outside the data folder, or to another folder of the clone
};

const LinkCase kLinkCases[] = {
    {"first component, pointing out", "link", true},
    {"in the middle, pointing out", "Textures/link", true},
    {"first component, pointing into the clone", "alias", false},
    {"in the middle, pointing into the clone", "Textures/alias", false},
};

// Runs `body` once through openat2 and once through the component walk of older kernels.
template <class Body>
void in_both_modes(const Body& body) {
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "component walk" : "openat2");
        util::force_component_walk(walk);
        body();
    }
    util::force_component_walk(false);
}

// A clone holding one planted folder link; the link's target holds the served bytes of the entry below it, so
// a read through the link would make the entry look fine.
struct Planted {
    explicit Planted(const LinkCase& c) {
        target = c.points_out ? home.root() / "elsewhere" : home.game() / "real";
        write_file(target / "x.pak", "X");
        write_file(target / "Textures" / "t.dds", "texture");
        fs::create_directories((home.game() / c.link).parent_path());
        fs::create_directory_symlink(target, home.game() / c.link);
        link = home.game() / c.link;
        entry = std::string(c.link) + "/x.pak";
        dir_entry = std::string(c.link) + "/Textures";
        target_before = snapshot(target);
    }
    // The link and everything it points to are exactly as planted; no temporary file anywhere.
    void expect_untouched() const {
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), target);
        EXPECT_EQ(snapshot(target), target_before);
        EXPECT_EQ(temporaries_below(home.root()), std::vector<std::string>{});
    }

    CloneHome home;
    fs::path target;
    fs::path link;
    std::string entry;
    std::string dir_entry;
    std::map<std::string, testing_support::EntryState> target_before;
};

TEST(PlantedLinks, SyncNeitherReadsNorWritesThroughAFolderLink) {
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.what);
        in_both_modes([&] {
            Planted p(c);
            ContentServer srv;
            srv.add_file(p.entry, "X");
            srv.add_file("ok.pak", "OK");
            content::SyncOut out = content::run_sync(srv.host(), {});
            EXPECT_TRUE(out.ok);
            EXPECT_EQ(out.updated, std::vector<std::string>{"ok.pak"});
            EXPECT_EQ(out.failed, std::vector<std::string>{p.entry}) << "failed like an unwritable file";
            EXPECT_EQ(out.error, std::nullopt);
            EXPECT_EQ(srv.file_requests(), (std::vector<std::string>{p.entry, "ok.pak"}))
                << "the linked copy was not taken for the file";
            p.expect_untouched();

            // The update check reads nothing through the link either.
            content::UpdateCheck u = content::check_updates(srv.host());
            EXPECT_EQ(u.content_files, 1U);
            p.expect_untouched();
        });
    }
}

TEST(PlantedLinks, VerificationAndItsHealingSyncLeaveTheLinkAlone) {
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.what);
        in_both_modes([&] {
            Planted p(c);
            ContentServer srv;
            srv.add_file(p.entry, "X");
            srv.add_file("ok.pak", "OK");
            srv.set_required_json(R"([{"path":"OrvaneMP.exe"},{"path":")" + p.entry + R"("}])",
                                  R"([")" + p.dir_entry + R"("])");
            write_file(p.home.game() / "ok.pak", "corrupt");
            content::VerifyReport r = app::verify_install_cmd(srv.host(), true);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.repaired, std::vector<std::string>{"ok.pak"});
            EXPECT_EQ(r.provided_bad, std::vector<std::string>{p.entry}) << "still bad after the healing sync";
            EXPECT_EQ(r.required_missing, std::vector<std::string>{p.entry});
            EXPECT_EQ(r.dirs_missing, std::vector<std::string>{p.dir_entry}) << "a linked folder is not listed";
            EXPECT_EQ(read_file(p.home.game() / "ok.pak"), "OK");
            p.expect_untouched();
        });
    }
}

TEST(PlantedLinks, RepairCopiesNothingThroughAFolderLink) {
    for (const LinkCase& c : kLinkCases) {
        SCOPED_TRACE(c.what);
        in_both_modes([&] {
            Planted p(c);
            const fs::path src = p.home.root() / "src";
            write_file(src / p.entry, "X from the install");
            write_file(src / p.dir_entry / "a.dds", "a");
            write_file(src / "VxMath.dll", "vx");
            std::vector<RequiredFile> req = {{p.entry, std::nullopt, std::nullopt},
                                             {"VxMath.dll", std::nullopt, std::nullopt}};
            auto r = content::repair_required_core(p.home.game(), src, req, {p.dir_entry});
            EXPECT_EQ(r.copied, std::vector<std::string>{"VxMath.dll"});
            EXPECT_EQ(r.still_broken, (std::vector<std::string>{p.entry, p.dir_entry + "/"}));
            EXPECT_EQ(read_file(p.home.game() / "VxMath.dll"), "vx");
            p.expect_untouched();
        });
    }
}

// The player's install is another program's to change: a link there, to a file or a folder elsewhere, is not
// taken for the file or folder it names, and a FIFO in a file's place is passed over at once.
TEST(PlantedLinks, RepairReadsThePlayersInstallThroughNoLinkAndWaitsOnNoFifo) {
    in_both_modes([] {
        CloneHome home;
        const fs::path src = home.root() / "src";
        const fs::path outside = home.root() / "private";
        write_file(outside / "secret.txt", "the player's secret");
        write_file(outside / "folder" / "inner.dds", "private texture");
        write_file(src / "VxMath.dll", "vx");
        fs::create_symlink(outside / "secret.txt", src / "Link.dll");
        fs::create_directory_symlink(outside, src / "Linked");
        ASSERT_EQ(::mkfifo((src / "Pipe.dll").c_str(), 0600), 0);
        fs::create_directory_symlink(outside / "folder", src / "Sounds");
        write_file(src / "Real" / "r.dds", "real");
        std::vector<RequiredFile> req;
        for (const char* f : {"VxMath.dll", "Link.dll", "Linked/secret.txt", "Pipe.dll"}) {
            req.push_back({f, std::nullopt, std::nullopt});
        }
        auto r = content::repair_required_core(home.game(), src, req, {"Sounds", "Real"});
        EXPECT_EQ(r.copied, (std::vector<std::string>{"VxMath.dll", "Real/ (1 files)"}));
        EXPECT_EQ(r.still_broken, (std::vector<std::string>{"Link.dll", "Linked/secret.txt", "Pipe.dll", "Sounds/"}));
        EXPECT_EQ(read_file(home.game() / "VxMath.dll"), "vx");
        for (const char* never : {"Link.dll", "Linked", "Pipe.dll", "Sounds/inner.dds"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(home.game() / never))) << never;
        }
        EXPECT_EQ(temporaries_below(home.root()), std::vector<std::string>{});
    });
}

TEST(TemporaryNames, EntriesWhoseOldTemporaryNamesCollidedBothEndCorrect) {
    // Each pair: the second's old temporary name (its last extension replaced by "download.tmp") is the first's
    // real name. Both orders.
    const std::pair<const char*, const char*> pairs[] = {
        {"a.download.tmp", "a.txt"},
        {"a.txt", "a.download.tmp"},
        {"data/a.b.download.tmp", "data/a.b.c"},
        {"noext.download.tmp", "noext"},
    };
    for (auto [first, second] : pairs) {
        SCOPED_TRACE(std::string(first) + " then " + second);
        CloneHome home;
        ContentServer srv;
        srv.add_file(first, std::string("bytes of ") + first);
        srv.add_file(second, std::string("bytes of ") + second);
        content::SyncOut out = content::run_sync(srv.host(), {});
        EXPECT_EQ(out.updated, (std::vector<std::string>{first, second}));
        EXPECT_TRUE(out.failed.empty());
        EXPECT_EQ(read_file(home.game() / first), std::string("bytes of ") + first);
        EXPECT_EQ(read_file(home.game() / second), std::string("bytes of ") + second);

        // The sweep before verification leaves the game's own file alone, so nothing needs healing.
        content::VerifyReport r = app::verify_install_cmd(srv.host(), false);
        EXPECT_TRUE(r.provided_bad.empty());
        EXPECT_TRUE(r.repaired.empty());
        EXPECT_EQ(read_file(home.game() / first), std::string("bytes of ") + first);
        EXPECT_EQ(read_file(home.game() / second), std::string("bytes of ") + second);
        EXPECT_EQ(home.log().find("orphan tmp"), std::string::npos);
    }
    // A leftover of an interrupted download is still found and removed.
    CloneHome home;
    write_file(home.game() / "sub" / ".qv-0123456789abcdef.download.tmp", "half");
    content::VerifyReport r = app::verify_install_cmd("", false);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(temporaries_below(home.game()), std::vector<std::string>{});
    EXPECT_NE(home.log().find("verify: swept 1 orphan tmp file(s) from an interrupted update"), std::string::npos);
}

}  // namespace
