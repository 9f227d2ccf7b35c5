// Opening, writing, copying and removing beneath a root folder, with openat2 and with the component walk that
// stands in for it on older kernels.
#include "util/beneath.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "support/step_hooks.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "util/fs.hpp"
#include "util/tmp_file.hpp"
#include "util/tree_copy.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::snapshot;
using testing_support::TempDir;
using testing_support::write_file;

// Every case runs once through openat2 and once through the component walk.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        util::force_component_walk(GetParam());
        write_file(root() / "real" / "f", "inside");
        write_file(outside() / "f", "outside");
        write_file(outside() / "sub" / "g", "outside too");
        fs::create_directory_symlink(outside(), root() / "first");
        fs::create_directory_symlink(outside(), root() / "real" / "mid");
        fs::create_directory_symlink(root() / "real", root() / "into");
        fs::create_directory_symlink("real", root() / "into_relative");
        fs::create_symlink(root() / "real" / "f", root() / "file_link");
        fs::create_symlink(outside() / "f", root() / "out_file");
        auto r = util::open_root(root());
        ASSERT_TRUE(r) << r.error();
        root_fd_ = std::move(*r);
        before_ = snapshot(outside());
    }
    void TearDown() override {
        EXPECT_EQ(snapshot(outside()), before_) << "the folder outside the root changed";
        util::force_component_walk(false);
    }
    [[nodiscard]] fs::path root() const { return t_ / "root"; }
    [[nodiscard]] fs::path outside() const { return t_ / "outside"; }
    [[nodiscard]] int fd() const { return root_fd_.fd; }

    TempDir t_;
    util::Fd root_fd_{-1};
    std::map<std::string, testing_support::EntryState> before_;
};

INSTANTIATE_TEST_SUITE_P(Modes, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Walk" : "Openat2"; });

// The system's own words, written out: a misspelt error text must not pass by being built the same way.
const std::string kLinkError = "Too many levels of symbolic links (os error 40)";

std::string read_fd(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST_P(Beneath, OpensOnlyWhatLiesBelowTheRootThroughNoLink) {
    struct Case {
        const char* rel;
        std::string want;  // the file's bytes, or the error text
        bool ok;
    };
    const Case cases[] = {
        {"real/f", "inside", true},
        {"./real/./f", "inside", true},
        {"first/f", kLinkError, false},          // a folder link at the first component, pointing out
        {"real/mid/f", kLinkError, false},       // a folder link in the middle, pointing out
        {"into/f", kLinkError, false},           // a folder link pointing into the root
        {"into_relative/f", kLinkError, false},  // the same, written relative
        {"real/mid/sub/g", kLinkError, false},
        {"file_link", kLinkError, false},  // the last component is a link
        {"out_file", kLinkError, false},
        {"../outside/f", "Invalid cross-device link (os error 18)", false},
        {"/etc/hostname", "Invalid cross-device link (os error 18)", false},
        {"real/absent", "No such file or directory (os error 2)", false},
        {"real/f/below", "Not a directory (os error 20)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        auto f = util::open_beneath(fd(), c.rel, O_RDONLY);
        ASSERT_EQ(static_cast<bool>(f), c.ok) << (f ? "" : f.error());
        EXPECT_EQ(f ? read_fd(f->fd) : f.error(), c.want);
        auto st = util::stat_beneath(fd(), c.rel);
        EXPECT_EQ(static_cast<bool>(st), c.ok);
        if (!c.ok) {
            EXPECT_EQ(st.error(), c.want);
        }
    }
    // A folder opened as such: links refused in the same words.
    EXPECT_TRUE(util::open_beneath(fd(), "real", O_RDONLY | O_DIRECTORY));
    for (const char* rel : {"first", "real/mid", "into"}) {
        auto d = util::open_beneath(fd(), rel, O_RDONLY | O_DIRECTORY);
        ASSERT_FALSE(d) << rel;
        EXPECT_EQ(d.error(), kLinkError) << rel;
    }
}

TEST_P(Beneath, FoldersAreMadeOneAtATimeNeverThroughALink) {
    auto made = util::open_parent_beneath(fd(), "a/b/c/x.pak", true);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->name, "x.pak");
    EXPECT_TRUE(fs::is_directory(root() / "a/b/c"));
    EXPECT_FALSE(fs::exists(root() / "a/b/c/x.pak"));
    auto dirs = util::make_dirs_beneath(fd(), "d/e");
    ASSERT_TRUE(dirs) << dirs.error();
    EXPECT_TRUE(fs::is_directory(root() / "d/e"));

    for (const char* rel : {"first/new/x", "real/mid/new/x", "into/new/x", "first/x"}) {
        SCOPED_TRACE(rel);
        auto p = util::open_parent_beneath(fd(), rel, true);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), kLinkError);
        auto d = util::make_dirs_beneath(fd(), fs::path(rel).parent_path());
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), kLinkError);
    }
    EXPECT_FALSE(fs::exists(root() / "real" / "new"));
    // Without `create` a missing folder is only reported.
    auto missing = util::open_parent_beneath(fd(), "zz/x", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(root() / "zz"));
}

TEST_P(Beneath, WritesGoThroughUniqueTemporariesThatNeverMeet) {
    auto fill = [](const std::string& bytes) { return [bytes](int f) { return util::write_all(f, bytes); }; };
    const util::TmpName tmp{{}, ".download.tmp"};
    const util::TmpWrite how{.mode = 0644, .flush = false};
    // With the old names the temporary of "a.txt" was "a.download.tmp", the other file's real name.
    ASSERT_TRUE(util::write_beneath(fd(), "pair/a.download.tmp", true, tmp, how, fill("real file")));
    ASSERT_TRUE(util::write_beneath(fd(), "pair/a.txt", true, tmp, how, fill("text")));
    EXPECT_EQ(read_file(root() / "pair/a.download.tmp"), "real file");
    EXPECT_EQ(read_file(root() / "pair/a.txt"), "text");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root() / "pair")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a.download.tmp", "a.txt"})) << "no temporary left";

    // Through a link: refused like an unwritable file, nothing made on either side of it.
    for (const char* rel : {"first/x.pak", "real/mid/x.pak", "into/x.pak", "into/new/x.pak"}) {
        SCOPED_TRACE(rel);
        auto st = util::write_beneath(fd(), rel, true, tmp, how, fill("evil"));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), kLinkError);
    }
    // Only the game's own file of that name; no temporary of the launcher's.
    const std::vector<std::string> real_file = {"a.download.tmp"};
    EXPECT_EQ(testing_support::temporaries_below(root() / "pair"), real_file);
    EXPECT_EQ(testing_support::temporaries_below(root() / "real"), std::vector<std::string>{});
    EXPECT_EQ(fs::read_symlink(root() / "first"), outside());

    // A last-component link is replaced by the file, never written through.
    ASSERT_TRUE(util::write_beneath(fd(), "out_file", false, tmp, how, fill("replaced")));
    EXPECT_FALSE(fs::is_symlink(root() / "out_file"));
    EXPECT_EQ(read_file(root() / "out_file"), "replaced");

    // A failing fill leaves no temporary behind.
    auto failed = util::write_beneath(fd(), "pair/a.txt", false, tmp, how,
                                      [](int) { return util::Status(util::fail("disk on fire")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk on fire");
    EXPECT_EQ(read_file(root() / "pair/a.txt"), "text");
    EXPECT_EQ(testing_support::temporaries_below(root() / "pair"), real_file);
}

TEST_P(Beneath, CopiesIntoFoldersReachedWithoutLinks) {
    write_file(t_ / "src" / "top.pak", "top");
    write_file(t_ / "src" / "mid" / "m.pak", "middle");
    write_file(t_ / "src" / "real" / "new.pak", "new");
    std::uint32_t copied = 0;
    std::uint32_t skipped = 0;
    // "mid" exists in the target as a link to the outside folder: the copy stops there, nothing goes through.
    fs::create_directories(root() / "copy");
    fs::create_directory_symlink(outside(), root() / "copy" / "mid");
    auto dir = util::make_dirs_beneath(fd(), "copy");
    ASSERT_TRUE(dir) << dir.error();
    write_file(root() / "copy" / "top.pak", "old");
    for (bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "fresh" : "replacing");
        copied = 0;
        skipped = 0;
        auto st = util::copy_tree_at(t_ / "src", dir->fd, 0, copied, skipped, {}, util::CopyHow{.fresh = fresh});
        EXPECT_FALSE(st);
    }
    fs::remove(root() / "copy" / "mid");
    copied = 0;
    skipped = 0;
    auto replaced = util::copy_tree_at(t_ / "src", dir->fd, 0, copied, skipped, {}, util::CopyHow{});
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(copied, 3U);
    EXPECT_EQ(read_file(root() / "copy" / "top.pak"), "top");
    EXPECT_EQ(read_file(root() / "copy" / "mid" / "m.pak"), "middle");
    // A fresh copy creates each file exclusively: what is already there is skipped, not replaced.
    write_file(t_ / "src" / "top.pak", "newer");
    copied = 0;
    skipped = 0;
    ASSERT_TRUE(util::copy_tree_at(t_ / "src", dir->fd, 0, copied, skipped, {}, util::CopyHow{.fresh = true}));
    EXPECT_EQ(copied, 0U);
    EXPECT_EQ(skipped, 3U);
    EXPECT_EQ(read_file(root() / "copy" / "top.pak"), "top");
    EXPECT_EQ(testing_support::temporaries_below(root()), std::vector<std::string>{});
}

TEST_P(Beneath, RemovesTreesWithoutFollowingLinks) {
    write_file(root() / "doomed" / "a" / "b", "b");
    fs::create_directory_symlink(outside(), root() / "doomed" / "a" / "to_outside");
    fs::create_symlink(outside() / "f", root() / "doomed" / "file_link");
    ASSERT_TRUE(util::remove_tree_at(fd(), "doomed"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "doomed")));
    // A link at the name itself goes, its target stays.
    ASSERT_TRUE(util::remove_tree_at(fd(), "first"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "first")));
    EXPECT_TRUE(util::remove_tree_at(fd(), "absent"));
    EXPECT_EQ(read_file(root() / "real" / "f"), "inside");
}

TEST(OutOfSpace, KnowsTheTwoErrorsOfAFullDisk) {
    const std::pair<std::string, bool> cases[] = {
        {"No space left on device (os error 28)", true},
        {"Disk quota exceeded (os error 122)", true},
        {"Input/output error (os error 5)", false},
        {"Permission denied (os error 13)", false},
        {"No space left on device (os error 2)", false},
        {"import copy: No space left on device (os error 28)", false},
        {"", false},
    };
    for (const auto& [text, full] : cases) EXPECT_EQ(util::is_out_of_space(text), full) << text;
}

// The threads a tree copy runs beside the caller, counted while it reports: one per worker asked for, at most
// kMaxCopyWorkers, and none when one worker copies on the calling thread.
TEST(CopyWorkers, AsManyThreadsAsAskedForUpToTheCap) {
    auto threads_now = [] {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
    };
    TempDir t;
    for (int i = 0; i < 40; ++i) write_file(t / "src" / ("f" + std::to_string(i)), "x");
    const std::pair<unsigned, std::size_t> cases[] = {{1, 0}, {2, 2}, {16, 16}, {17, 16}, {40, 16}};
    ASSERT_EQ(util::kMaxCopyWorkers, 16U);
    for (const auto& [workers, extra] : cases) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const fs::path dst = t / ("dst" + std::to_string(workers));
        fs::create_directories(dst);
        auto dir = util::open_root(dst);
        ASSERT_TRUE(dir) << dir.error();
        const std::size_t before = threads_now();
        std::size_t most = 0;
        std::uint32_t copied = 0;
        std::uint32_t skipped = 0;
        auto st = util::copy_tree_at(
            t / "src", dir->fd, 40, copied, skipped,
            [&](std::uint32_t, std::uint32_t, const std::string&) { most = std::max(most, threads_now()); },
            util::CopyHow{.fresh = true, .workers = workers});
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(copied, 40U);
        EXPECT_EQ(most - before, extra);
        EXPECT_EQ(threads_now(), before) << "a worker outlived the copy";
    }
}

// The reflinks and in-kernel copies this test program asks for, counted by the overrides below.
std::atomic<int> g_reflinks_refused{0};
std::atomic<int> g_range_copies{0};

}  // namespace

// Every ioctl and copy_file_range of this test program passes through here, so a test can count what a copy asks
// of the kernel per file.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {  // NOLINT(cert-dcl50-cpp): the libc signature
    using Real = int (*)(int, unsigned long, void*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const int rc = real(fd, request, arg);
    if (request == FICLONE && rc != 0) ++g_reflinks_refused;
    return rc;
}

extern "C" ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t len, unsigned int flags) {
    using Real = ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "copy_file_range"));
    ++g_range_copies;
    return real(in, in_off, out, out_off, len, flags);
}

namespace {

// By default a copy gets one worker per core it may run on, but never more than eight: pinned to one, two and all
// of this machine's cores in turn.
TEST(CopyWorkers, OnePerCoreByDefaultUpToEight) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    const int cores = CPU_COUNT(&all);
    ASSERT_EQ(util::kDefaultCopyWorkers, 8U);
    for (const int want : {1, 2, cores}) {
        if (want > cores) continue;
        SCOPED_TRACE("cores " + std::to_string(want));
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < want; ++c) {
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &some);
                ++kept;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        const unsigned got = util::default_copy_workers();
        ::sched_setaffinity(0, sizeof all, &all);
        EXPECT_EQ(got, std::min(static_cast<unsigned>(want), 8U));
    }
}

// A tree of small files costs the kernel one copy call per file that has bytes: a file system that refused one
// reflink is not asked again once one was refused, and no call is spent asking for an end the file's
// size already told. With every file asked twice, a tree of small files took a third more system calls.
TEST(CopyWorkers, OneCopyCallPerSmallFileAndNoReflinkAskedAgain) {
    TempDir t;
    constexpr int kFiles = 60;
    for (int i = 0; i < kFiles; ++i) {
        write_file(t / "src" / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), std::string(i, 'x'));
    }
    for (const unsigned workers : {1U, 4U}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const fs::path dst = t / ("dst" + std::to_string(workers));
        fs::create_directories(dst);
        auto dir = util::open_root(dst);
        ASSERT_TRUE(dir) << dir.error();
        g_reflinks_refused = 0;
        g_range_copies = 0;
        std::uint32_t copied = 0;
        std::uint32_t skipped = 0;
        auto st = util::copy_tree_at(t / "src", dir->fd, kFiles, copied, skipped, {},
                                     util::CopyHow{.fresh = true, .workers = workers});
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(copied, static_cast<std::uint32_t>(kFiles));
        for (int i = 0; i < kFiles; ++i) {
            const fs::path rel = fs::path("d" + std::to_string(i % 3)) / ("f" + std::to_string(i));
            EXPECT_EQ(read_file(dst / rel), std::string(i, 'x')) << rel;
        }
        // Where the file system shares blocks, no file needs a copy call at all.
        EXPECT_LE(g_reflinks_refused.load(), static_cast<int>(workers));
        EXPECT_LE(g_range_copies.load(), kFiles - 1) << "one call per file with bytes, none for the empty one";
    }
}

// The files of a folder wait in their batch while the walk goes on into a sub-folder; a file replaced by a link
// in that time is refused when its worker opens it, never followed out of the tree. Copied by its path, each
// such file became a copy of what its link pointed to.
TEST(CopyWorkers, AFileTurnedIntoALinkWhileItWaitsIsNotFollowed) {
    TempDir t;
    write_file(t / "secret", "outside the tree");
    fs::create_directories(t / "src" / "sub");
    write_file(t / "src" / "sub" / "inner", "inner");
    constexpr int kFiles = 10;  // enough that some are listed before the sub-folder, whatever the listing order
    for (int i = 0; i < kFiles; ++i) write_file(t / "src" / ("f" + std::to_string(i)), "game");
    fs::create_directories(t / "dst");
    auto dir = util::open_root(t / "dst");
    ASSERT_TRUE(dir) << dir.error();
    testing_support::before_open_dir("sub", [&] {
        for (int i = 0; i < kFiles; ++i) {
            const fs::path f = t / "src" / ("f" + std::to_string(i));
            fs::remove(f);
            fs::create_symlink(t / "secret", f);
        }
    });
    std::uint32_t copied = 0;
    std::uint32_t skipped = 0;
    auto st = util::copy_tree_at(t / "src", dir->fd, kFiles + 1, copied, skipped, {},
                                 util::CopyHow{.fresh = true, .workers = 2});
    testing_support::clear_steps();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_file(t / "dst" / "sub" / "inner"), "inner");
    for (int i = 0; i < kFiles; ++i) {
        const fs::path f = t / "dst" / ("f" + std::to_string(i));
        std::error_code ec;
        if (fs::exists(fs::symlink_status(f, ec))) {
            EXPECT_NE(read_file(f), "outside the tree") << f;
        }
    }
}

// Between the sweep's open and its lock the write it opened may finish, and another write's file take the same
// name: the sweep then holds the lock of a file that has moved on, and must leave the newcomer alone.
TEST(StaleSweep, TakesOnlyTheFileItLockedStillUnderItsName) {
    TempDir t;
    fs::create_directories(t / "d");
    auto dir = util::open_root(t / "d");
    ASSERT_TRUE(dir) << dir.error();
    const std::string name = ".qv-0123456789abcdef.download.tmp";
    write_file(t / "d" / name, "finished");
    util::Fd held(-1);
    testing_support::before_try_lock([&] {
        fs::rename(t / "d" / name, t / "d" / "game.pak");
        write_file(t / "d" / name, "still being written");
        held = util::Fd(::open((t / "d" / name).c_str(), O_RDONLY | O_CLOEXEC));
        ::flock(held.fd, LOCK_EX);
    });
    EXPECT_FALSE(util::remove_stale_tmp_at(dir->fd, name));
    EXPECT_FALSE(testing_support::step_pending()) << "the sweep never took its lock";
    EXPECT_EQ(read_file(t / "d" / name), "still being written");
    EXPECT_EQ(read_file(t / "d" / "game.pak"), "finished");
    // Held by its write, it stays; once nothing holds it, the leftover goes.
    EXPECT_FALSE(util::remove_stale_tmp_at(dir->fd, name));
    held = util::Fd(-1);
    EXPECT_TRUE(util::remove_stale_tmp_at(dir->fd, name));
    EXPECT_FALSE(fs::exists(t / "d" / name));
}

}  // namespace
