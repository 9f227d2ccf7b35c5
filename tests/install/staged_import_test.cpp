// The clone import through its staging folder: killed part-way and run again, a full disk, and planted links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "install/import.hpp"
#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "util/fs.hpp"

namespace {

namespace fs = std::filesystem;
using content_testing::CloneHome;
using content_testing::files_of;
using content_testing::make_complete_install;
using content_testing::make_fixture_install;
using testing_support::read_file;
using testing_support::snapshot;
using testing_support::temporaries_below;
using testing_support::write_file;

constexpr int kReadTimeoutMs = 60000;

// Reads lines from `fd` until `enough` says so, the writer closes it, or a read waits longer than the bound.
std::vector<std::string> read_lines(int fd, const std::function<bool(const std::vector<std::string>&)>& enough) {
    std::vector<std::string> lines;
    std::string pending;
    while (!enough(lines)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kReadTimeoutMs) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            lines.push_back(pending.substr(0, nl));
            if (enough(lines)) break;
        }
    }
    return lines;
}

void write_text(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// A child process that runs the import and reports each progress step on a pipe as "done name". When `hold`
// answers true for a step the child stops right there, so the kill lands at a known point.
struct ImportChild {
    pid_t pid = -1;
    int out = -1;

    explicit ImportChild(const std::function<bool(std::uint32_t, const std::string&)>& hold) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto r = install::import_game([&](std::uint32_t done, std::uint32_t, const std::string& name) {
                write_text(fds[1], std::to_string(done) + " " + name + "\n");
                if (hold(done, name)) {
                    for (;;) ::pause();  // until the parent's SIGKILL
                }
            });
            write_text(fds[1], r ? std::string("end ok\n") : "end " + r.error() + "\n");
            ::_exit(0);
        }
        ::close(fds[1]);
        out = fds[0];
    }
    ImportChild(const ImportChild&) = delete;
    ImportChild& operator=(const ImportChild&) = delete;
    void kill_and_reap() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }
    ~ImportChild() {
        kill_and_reap();
        if (out >= 0) ::close(out);
    }
};

std::uint32_t done_of(const std::string& line) { return static_cast<std::uint32_t>(std::stoul(line)); }

class StagedImport : public ::testing::Test {
protected:
    void SetUp() override {
        make_fixture_install(src());
        for (int i = 0; i < 40; ++i) write_file(src() / "extra" / ("e" + std::to_string(i) + ".pak"), "extra");
        home_.env.set("ORVANE_GAME_DIR", src().string());
        expected_ = files_of(src());
        expected_.erase(std::find(expected_.begin(), expected_.end(), "TnlHookLoader.dll"));  // never copied
    }
    [[nodiscard]] fs::path src() const { return home_.root() / "Orvanhold"; }
    [[nodiscard]] fs::path clone() const { return home_.game(); }
    [[nodiscard]] fs::path staging() const { return home_.data() / install::kStagingName; }

    // The clone, when it counts as a game folder, holds every file of the source, byte for byte.
    void expect_whole_or_no_clone() const {
        if (!util::is_game_dir(clone())) return;
        for (const std::string& rel : expected_) {
            ASSERT_TRUE(fs::is_regular_file(clone() / rel)) << "a clone that passes lacks " << rel;
            EXPECT_EQ(read_file(clone() / rel), read_file(src() / rel)) << rel;
        }
    }
    void expect_complete_clone() const {
        ASSERT_TRUE(util::is_game_dir(clone()));
        expect_whole_or_no_clone();
        EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
        EXPECT_TRUE(fs::exists(home_.data() / "install.state"));
        EXPECT_EQ(temporaries_below(home_.data()), std::vector<std::string>{});
    }

    CloneHome home_{false};
    std::vector<std::string> expected_;
};

TEST_F(StagedImport, KilledAnywhereTheNextImportCompletesAndNoPartialCloneEverPasses) {
    const auto last = static_cast<std::uint32_t>(expected_.size());
    struct Case {
        std::string what;
        std::function<bool(std::uint32_t, const std::string&)> hold;  // where the child stops for the kill
        std::uint32_t steps_seen;                                     // without a hold: kill after this many steps
    };
    std::vector<Case> cases = {
        {"before the first file", [](std::uint32_t d, const std::string&) { return d == 0; }, 0},
        {"after the first file", [](std::uint32_t d, const std::string&) { return d == 1; }, 0},
        {"right after the main program", [](std::uint32_t, const std::string& n) { return n == util::kExe; }, 0},
        {"after the last file, before the check", [last](std::uint32_t d, const std::string&) { return d == last; }, 0},
    };
    // Kills at points the child does not wait for: it runs on while the kill is on its way.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::uint32_t> pick(1, last + 1);
    for (int i = 0; i < 4; ++i) {
        std::uint32_t n = pick(rng);
        cases.push_back(
            {"free-running, killed after " + std::to_string(n) + " steps (seed " + std::to_string(seed) + ")", {}, n});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(home_.data(), ec);
        {
            ImportChild child(c.hold ? c.hold : [](std::uint32_t, const std::string&) { return false; });
            ASSERT_GT(child.pid, 0);
            std::vector<std::string> steps = read_lines(child.out, [&](const std::vector<std::string>& l) {
                if (l.empty()) return false;
                if (l.back().rfind("end ", 0) == 0) return true;
                if (c.hold) {
                    std::size_t sp = l.back().find(' ');
                    return c.hold(done_of(l.back()), l.back().substr(sp + 1));
                }
                return l.size() >= c.steps_seen;
            });
            child.kill_and_reap();
            ASSERT_FALSE(steps.empty()) << "the child reported nothing";
            if (c.hold) {
                EXPECT_NE(steps.back().rfind("end ", 0), 0u) << "the child was held before it finished";
                EXPECT_FALSE(util::is_game_dir(clone())) << "an interrupted import left a folder that passes";
                EXPECT_TRUE(fs::is_directory(staging())) << "the copy went to the staging folder";
            }
        }
        expect_whole_or_no_clone();

        // The next import clears what the killed one left and completes.
        auto again = install::import_game({});
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, clone());
        expect_complete_clone();
    }
}

TEST_F(StagedImport, AFailedCheckLeavesNeitherCloneNorStaging) {
    fs::remove(src() / "VxMath.dll");
    auto r = install::import_game({});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("it is missing: VxMath.dll"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(clone()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
    EXPECT_EQ(temporaries_below(home_.data()), std::vector<std::string>{});
    // A source inside the staging folder is refused before the staging folder is cleared.
    make_complete_install(staging() / "inner");
    home_.env.set("ORVANE_GAME_DIR", (staging() / "inner").string());
    auto inside = install::import_game({});
    ASSERT_FALSE(inside);
    EXPECT_NE(inside.error().find("lies inside the launcher's copy of the game"), std::string::npos);
    EXPECT_TRUE(fs::exists(staging() / "inner" / "OrvaneMP.exe"));
}

TEST_F(StagedImport, PlantedLinksAreRemovedOrSkippedNeverFollowed) {
    const fs::path outside = home_.root() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void(const fs::path& data, const fs::path& src, const fs::path& out)> plant;
    };
    const Case cases[] = {
        {"a leftover staging folder that is a link pointing out",
         [](const fs::path& d, const fs::path&, const fs::path& o) {
             fs::create_directory_symlink(o, d / install::kStagingName);
         }},
        {"a leftover staging folder holding a folder link in the middle, pointing out",
         [](const fs::path& d, const fs::path&, const fs::path& o) {
             fs::create_directories(d / install::kStagingName / "sub");
             fs::create_directory_symlink(o, d / install::kStagingName / "sub" / "link");
         }},
        {"a failed clone that is a link pointing out",
         [](const fs::path& d, const fs::path&, const fs::path& o) { fs::create_directory_symlink(o, d / "game"); }},
        {"a failed clone holding a folder link pointing into the data folder",
         [](const fs::path& d, const fs::path&, const fs::path&) {
             fs::create_directories(d / "game" / "BuildingBlocks");
             fs::create_directory_symlink(d, d / "game" / "BuildingBlocks" / "link");
         }},
        {"the source holding a folder link at its first level, pointing out",
         [](const fs::path&, const fs::path& s, const fs::path& o) { fs::create_directory_symlink(o, s / "link"); }},
        {"the source holding a folder link in the middle, pointing into the data folder",
         [](const fs::path& d, const fs::path& s, const fs::path&) {
             fs::create_directory_symlink(d, s / "game" / "link");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(home_.data(), ec);
        fs::remove_all(outside, ec);
        fs::remove(src() / "link", ec);
        fs::remove(src() / "game" / "link", ec);
        write_file(outside / "keep.txt", "precious");
        write_file(outside / "sub" / "deep.txt", "precious too");
        fs::create_directories(home_.data());
        c.plant(home_.data(), src(), outside);
        auto before = snapshot(outside);

        auto r = install::import_game({});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(snapshot(outside), before) << "the folder outside changed";
        EXPECT_FALSE(fs::is_symlink(clone()));
        expect_complete_clone();
        for (auto it = fs::recursive_directory_iterator(clone()); it != fs::recursive_directory_iterator(); ++it) {
            EXPECT_FALSE(it->is_symlink()) << "a link was copied: " << it->path();
        }
    }
}

// Lines a child writes about a run inside its own mount namespace, on a tmpfs too small for the game.
std::vector<std::string> import_on_small_tmpfs(const fs::path& mount_at) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"skip pipe2 failed"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto skip = [&](const char* step) {
            write_text(fds[1], std::string("skip ") + step + ": " + std::strerror(errno) + "\n");
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWNS) != 0) skip("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("making / private");
        if (::mount("tmpfs", mount_at.c_str(), "tmpfs", 0, "size=512k") != 0) skip("mounting a tmpfs");
        auto r = install::import_game({});
        std::string report = r ? std::string("answer ok\n") : "answer " + r.error() + "\n";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(mount_at, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            report += "left " + it->path().lexically_relative(mount_at).generic_string() + "\n";
        }
        write_text(fds[1], report);
        ::_exit(0);
    }
    ::close(fds[1]);
    auto lines = read_lines(fds[0], [](const std::vector<std::string>&) { return false; });
    ::close(fds[0]);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return lines;
}

TEST_F(StagedImport, AFullDiskFailsWithTheFreeSpaceMessageAndLeavesNothing) {
    write_file(src() / "Data" / "huge.pak", std::string(std::size_t{3} << 20, 'h'));
    const fs::path mount_at = home_.root() / "data";  // XDG_DATA_HOME, the data folder's parent
    fs::create_directories(mount_at);
    std::vector<std::string> lines = import_on_small_tmpfs(mount_at);
    ASSERT_FALSE(lines.empty()) << "the child reported nothing";
    if (lines.front().rfind("skip ", 0) == 0) {
        GTEST_SKIP() << "this machine cannot give the test a private mount namespace with a small tmpfs ("
                     << lines.front().substr(5) << ")";
    }
    EXPECT_EQ(lines.front(), "answer Not enough free disk space in " + home_.data().string() + " to copy the game.");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i] == "left QuellmoorVantor" || lines[i] == "left QuellmoorVantor/launcher.log")
            << "left behind: " << lines[i];
    }
}

}  // namespace
