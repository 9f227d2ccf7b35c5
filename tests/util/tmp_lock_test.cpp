// Temporary files held by their writers from creation to rename, and the sweep that takes only what nobody holds:
// a sweep run at each point of a write, other launchers' files, foreign and non-regular files, swapped folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/step_hooks.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "util/beneath.hpp"
#include "util/fs.hpp"
#include "util/tmp_file.hpp"
#include "util/tree_copy.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::temporaries_below;
using testing_support::write_file;

// A folder that holds one file being written by `write`, and the verification's sweep to run beside it.
struct Writer {
    std::string what;
    std::string target;                                       // relative to the game folder
    std::function<util::Status(const fs::path& game)> write;  // puts "new bytes" at the target
};

util::Status fill_new(int fd) { return util::write_all(fd, "new bytes"); }

std::vector<Writer> writers(const fs::path& source) {
    return {
        {"the atomic write", "Config.ini",
         [](const fs::path& g) { return util::atomic_write(g / "Config.ini", "new bytes"); }},
        {"the forced copy", "Textures/a.dds",
         [source](const fs::path& g) -> util::Status {
             auto r = util::copy_file_force(source, g / "Textures" / "a.dds");
             if (!r) return util::fail(r.error());
             return util::ok();
         }},
        {"a write through the rebuilt executable's name", "OrvaneMP_Windowed.exe",
         [](const fs::path& g) {
             return util::write_via_tmp(g / "OrvaneMP_Windowed.exe", "OrvaneMP_Windowed.rebuild.tmp",
                                        util::TmpWrite{.flush = false}, fill_new);
         }},
        {"a download through a unique name", "sub/a.pak",
         [](const fs::path& g) -> util::Status {
             auto root = util::open_root(g);
             if (!root) return util::fail(root.error());
             auto f = util::open_tmp_beneath(root->fd, "sub/a.pak", true, util::TmpName{{}, util::kDownloadTmp}, 0666);
             if (!f) return util::fail(f.error());
             if (auto st = fill_new(f->fd()); !st) return st;
             return f->commit(util::TmpWrite{.flush = false});
         }},
    };
}

// Whatever moment of a write a sweep comes at (before the writer has its lock, after the file is closed and
// before its rename), the write ends with its file in place and nothing left at a temporary name. A file the sweep
// takes before its writer locked it is noticed by the writer, which starts again under a fresh file.
TEST(TmpLock, EveryWriterKeepsItsFileThroughASweepAtAnyPoint) {
    struct Point {
        std::string what;
        std::function<void(std::function<void()>)> arm;
        std::uint32_t swept;  // a file not yet locked may go: its writer then makes another
    };
    const Point points[] = {
        {"before the writer's lock", [](std::function<void()> a) { testing_support::before_writer_lock(std::move(a)); },
         1},
        {"between the close and the rename",
         [](std::function<void()> a) { testing_support::before_rename(".tmp", std::move(a)); }, 0},
    };
    for (const Point& point : points) {
        TempDir t;
        write_file(t / "source.dds", "new bytes");
        const std::vector<Writer> all = writers(t / "source.dds");
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Writer& w = all[i];
            SCOPED_TRACE(w.what + ", swept " + point.what);
            const fs::path g = t / ("game-" + std::to_string(i));
            write_file(g / w.target, "old bytes");
            std::uint32_t swept = 99;
            point.arm([&] { swept = util::sweep_orphan_tmps(g); });
            auto st = w.write(g);
            EXPECT_FALSE(testing_support::step_pending()) << "the sweep never ran";
            testing_support::clear_steps();
            EXPECT_EQ(swept, point.swept);
            if (!st) {
                ADD_FAILURE() << st.error();
                continue;
            }
            EXPECT_EQ(read_file(g / w.target), "new bytes");
            EXPECT_EQ(temporaries_below(g), std::vector<std::string>{});
        }
    }
}

// A sweep while the file is being filled leaves it too: the writer's lock is on it from its creation.
TEST(TmpLock, ASweepWhileAFileIsFilledLeavesIt) {
    TempDir t;
    const fs::path g = t / "game";
    write_file(g / "OrvaneMP_Windowed.exe", "old bytes");
    std::uint32_t swept = 99;
    auto st = util::write_via_tmp(g / "OrvaneMP_Windowed.exe", "OrvaneMP_Windowed.rebuild.tmp",
                                  util::TmpWrite{.flush = false}, [&](int fd) {
                                      swept = util::sweep_orphan_tmps(g);
                                      return fill_new(fd);
                                  });
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(swept, 0U);
    EXPECT_EQ(read_file(g / "OrvaneMP_Windowed.exe"), "new bytes");
}

// A second writer of the same file finds the first one's temporary file held: it neither removes nor reuses it,
// and gives up after a while rather than wait on a lock that may never go.
TEST(TmpLock, AWriterLeavesTheFileAnotherWriterHolds) {
    TempDir t;
    const fs::path g = t / "game";
    write_file(g / "Config.ini", "old bytes");
    write_file(g / "Config.ini.atomic.tmp", "another launcher's half-written file");
    util::Fd held(::open((g / "Config.ini.atomic.tmp").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.fd, LOCK_EX), 0);
    auto st = util::atomic_write(g / "Config.ini", "new bytes");
    EXPECT_FALSE(st);
    EXPECT_EQ(read_file(g / "Config.ini.atomic.tmp"), "another launcher's half-written file");
    EXPECT_EQ(read_file(g / "Config.ini"), "old bytes");
    // Once nobody holds it, it is a leftover like any other and the next write replaces it.
    held = util::Fd(-1);
    st = util::atomic_write(g / "Config.ini", "new bytes");
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_file(g / "Config.ini"), "new bytes");
    EXPECT_EQ(temporaries_below(g), std::vector<std::string>{});
}

// A program that locks a writer's temporary file the moment it appears cannot hold the writer: the writer never
// waits on the lock of a file it has just made, and gives up on the name after a while.
TEST(TmpLock, AWriterIsNotHeldByWhoeverLocksItsNewFile) {
    TempDir t;
    const fs::path g = t / "game";
    write_file(g / "Config.ini", "old bytes");
    util::Fd grabbed(-1);
    testing_support::before_writer_lock([&] {
        grabbed = util::Fd(::open((g / "Config.ini.atomic.tmp").c_str(), O_RDONLY | O_CLOEXEC));
        (void)::flock(grabbed.fd, LOCK_EX);
    });
    auto done = std::async(std::launch::async, [&] { return util::atomic_write(g / "Config.ini", "new bytes"); });
    // Bounded: a writer stuck on the lock is let go, and the case fails instead of hanging.
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    grabbed = util::Fd(-1);
    auto st = done.get();
    EXPECT_TRUE(returned) << "the writer waited on the lock of its own new file";
    EXPECT_FALSE(testing_support::step_pending());
    testing_support::clear_steps();
    EXPECT_FALSE(st);
    EXPECT_EQ(read_file(g / "Config.ini"), "old bytes");
}

// Only a regular file of this user that nobody holds goes; a held file, another user's, a FIFO, a folder and a
// link stay, whatever their names.
TEST(OrphanSweep, RemovesOnlyUnheldRegularFilesOfThisUser) {
    TempDir t;
    const fs::path g = t / "game";
    write_file(g / "Config.ini.atomic.tmp", "left by a cut-off write");
    write_file(g / "sub" / "a.repair.tmp", "left by a cut-off copy");
    write_file(g / "held.rebuild.tmp", "being written");
    util::Fd held(::open((g / "held.rebuild.tmp").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.fd, LOCK_EX), 0);
    ASSERT_EQ(::mkfifo((g / "pipe.atomic.tmp").c_str(), 0600), 0);
    write_file(g / "foreign.atomic.tmp", "another user's");
    const bool foreign = ::geteuid() == 0 && ::chown((g / "foreign.atomic.tmp").c_str(), 65534, 65534) == 0;
    write_file(t / "victim", "precious");
    fs::create_symlink(t / "victim", g / "link.repair.tmp");

    std::set<std::string> left = {"held.rebuild.tmp", "pipe.atomic.tmp", "link.repair.tmp"};
    std::uint32_t removed = 2;
    if (foreign) {
        left.insert("foreign.atomic.tmp");
    } else {
        ++removed;  // without root the file stays ours, and is swept as such
    }
    EXPECT_EQ(util::sweep_orphan_tmps(g), removed);
    std::set<std::string> now;
    for (const std::string& rel : temporaries_below(g)) now.insert(rel);
    EXPECT_EQ(now, left);
    EXPECT_EQ(read_file(t / "victim"), "precious");
    if (!foreign) GTEST_LOG_(INFO) << "not root: another user's file could not be made";
}

// A file that a manifest lists is the game's own, however its name looks.

TEST(OrphanSweep, KeepsListedFiles) {
    TempDir t;
    const fs::path g = t / "game";
    write_file(g / "data" / "levels.atomic.tmp", "a game file");
    write_file(g / "data" / ".qv-0123456789abcdef.download.tmp", "a game file too");
    write_file(g / "data" / "stale.atomic.tmp", "left by a cut-off write");
    const std::set<std::string> listed = {"data/levels.atomic.tmp", "./data/.qv-0123456789abcdef.download.tmp"};
    EXPECT_EQ(util::sweep_orphan_tmps(g, listed), 1U);
    const std::vector<std::string> left = temporaries_below(g);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
              (std::set<std::string>{"data/.qv-0123456789abcdef.download.tmp", "data/levels.atomic.tmp"}));
}

// A folder swapped for something else between the sweep's listing and its entering: a link is never followed,
// and another folder put at the name is not the one listed, so neither is swept.
TEST(OrphanSweep, AFolderSwappedWhileSweptIsNotEntered) {
    struct Case {
        std::string what;
        std::function<void(const fs::path& name, const fs::path& other)> swap;
    };
    const Case cases[] = {
        {"a link to a folder outside",
         [](const fs::path& name, const fs::path& other) { fs::create_directory_symlink(other, name); }},
        {"a folder moved in from outside",
         [](const fs::path& name, const fs::path& other) { fs::rename(other, name); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const fs::path g = t / "game";
        write_file(g / "sub" / "a.atomic.tmp", "left by a cut-off write");
        const fs::path desktop = t / "Desktop";
        write_file(desktop / "notes.atomic.tmp", "the player's own");
        testing_support::before_open_dir("sub", [&] {
            fs::rename(g / "sub", t / "sub-away");
            c.swap(g / "sub", desktop);
        });
        (void)util::sweep_orphan_tmps(g);
        EXPECT_FALSE(testing_support::step_pending()) << "the sweep never entered the folder";
        testing_support::clear_steps();
        const fs::path notes = fs::exists(desktop) ? desktop / "notes.atomic.tmp" : g / "sub" / "notes.atomic.tmp";
        EXPECT_TRUE(fs::exists(notes)) << "the sweep went into what took the folder's place";
    }
}

}  // namespace
