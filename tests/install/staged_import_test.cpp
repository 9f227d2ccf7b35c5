// The clone import through its staging folder: killed part-way and run again, a full disk, planted links, an
// unreadable file, and the progress of several files copied at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content/required.hpp"
#include "install/import.hpp"
#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "util/fs.hpp"
#include "util/tree_copy.hpp"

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

// Milliseconds allowed for each wait, not for the whole exchange: the count starts again with
// every poll, so a slow child that keeps reporting is not cut off.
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
        // One read can bring several lines or part of one. Complete lines are cut off the front,
        // and a tail without a newline waits in `pending` for the next read. If the pipe ends
        // first, that tail is dropped.
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            lines.push_back(pending.substr(0, nl));
            if (enough(lines)) break;
        }
    }
    return lines;
}

// A write to a pipe may take only part of the text, so the loop goes on from where the last one
// ended. On an error it gives up silently, and the reader notices by the lines that are missing.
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
    // Stays -1 when the pipe or the fork fails, so a test must check for a positive value before
    // it waits for reports.
    pid_t pid = -1;
    int out = -1;

    explicit ImportChild(const std::function<bool(std::uint32_t, const std::string&)>& hold) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // The child goes on from here with a copy of the test's memory and environment, so it
        // imports from the same source into the same data folder and can call `hold` without any
        // exchange with the parent.
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto r = install::import_game([&](std::uint32_t done, std::uint32_t, const std::string& name) {
                // The step is written before the child stops. In the other order, the parent would
                // wait for the very line that the child is held at.
                write_text(fds[1], std::to_string(done) + " " + name + "\n");
                if (hold(done, name)) {
                    for (;;) ::pause();  // until the parent's SIGKILL
                }
            });
            // The child leaves through _exit, which runs no destructors. A normal return would let
            // its copy of the fixture clean up folders that the parent still uses.
            write_text(fds[1], r ? std::string("end ok\n") : "end " + r.error() + "\n");
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent has closed its copy of the write end, so a read here meets the end of the
        // pipe once the child is gone.
        out = fds[0];
    }
    // A copy would own the same process and descriptor, and both would be released twice.
    ImportChild(const ImportChild&) = delete;
    ImportChild& operator=(const ImportChild&) = delete;
    // Waiting for the child matters as much as the kill: after this returns, it can no longer
    // write to the folders that the test is about to examine. Setting pid to -1 makes a second
    // call, such as the destructor's, do nothing.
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

// stoul stops at the first character that is not a digit, so "17 e3.pak" gives 17. It throws on a
// line such as "end ok", which callers must sort out first.
std::uint32_t done_of(const std::string& line) { return static_cast<std::uint32_t>(std::stoul(line)); }

class StagedImport : public ::testing::Test {
protected:
    void SetUp() override {
        make_fixture_install(src());
        // Many small files give many progress steps, and with them many different points at which
        // a kill can land.
        for (int i = 0; i < 40; ++i) write_file(src() / "extra" / ("e" + std::to_string(i) + ".pak"), "extra");
        home_.env.set("ORVANE_GAME_DIR", src().string());
        expected_ = files_of(src());
        // The fixture must contain this file, because erasing end() would be undefined behaviour.
        expected_.erase(std::find(expected_.begin(), expected_.end(), "TnlHookLoader.dll"));  // never copied
    }
    [[nodiscard]] fs::path src() const { return home_.root() / "Orvanhold"; }
    [[nodiscard]] fs::path clone() const { return home_.game(); }
    [[nodiscard]] fs::path staging() const { return home_.data() / "game.staging"; }

    // The clone, when it counts as a game folder, holds every file of the source, byte for byte.
    void expect_whole_or_no_clone() const {
        // Having no clone is an allowed outcome after a kill. What must not happen is a folder
        // that passes the check while a file is absent or different.
        if (!util::is_game_dir(clone())) return;
        for (const std::string& rel : expected_) {
            ASSERT_TRUE(fs::is_regular_file(clone() / rel)) << "a clone that passes lacks " << rel;
            EXPECT_EQ(read_file(clone() / rel), read_file(src() / rel)) << rel;
        }
    }
    void expect_complete_clone() const {
        // Needed before the next call, which accepts a missing clone without complaint.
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
    // Copied files are reported as 1 up to this number. The loader library is counted in the
    // import's total but not copied, so in this fixture `done` ends one below the total.
    const auto last = static_cast<std::uint32_t>(expected_.size());
    struct Case {
        std::string what;
        std::function<bool(std::uint32_t, const std::string&)> hold;  // where the child stops for the kill
        std::uint32_t steps_seen;                                     // without a hold: kill after this many steps
    };
    std::vector<Case> cases = {
        {"before the first file", [](std::uint32_t d, const std::string&) { return d == 0; }, 0},
        {"after the first file", [](std::uint32_t d, const std::string&) { return d == 1; }, 0},
        {"right after the main program", [](std::uint32_t, const std::string& n) { return n == "OrvaneMP.exe"; }, 0},
        {"after the last file, before the check", [last](std::uint32_t d, const std::string&) { return d == last; }, 0},
    };
    // Kills at points the child does not wait for: it runs on while the kill is on its way.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    // The child writes one line for step 0 and one for each copied file, so last + 1 is the full
    // number of progress lines. With 50 files, that is "0 " to "50 name", or 51 lines.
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
            // The parent applies the same `hold` to each line it reads and so stops at the step
            // where the child stops. The "end " test comes first because such a line has no number
            // to parse, and because a free-running child may finish before the kill.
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
            // These checks need a child that stopped at a known point. A free-running one may have
            // completed its import by now, so for it only the whole-or-nothing check below
            // applies.
            if (c.hold) {
                EXPECT_NE(steps.back().rfind("end ", 0), 0U) << "the child was held before it finished";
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
    // A link into the data folder is a special danger in the source: following it would lead the
    // copy into its own staging folder. The links pointing out would instead expose foreign files
    // to being deleted or copied.
    const Case cases[] = {
        {"a leftover staging folder that is a link pointing out",
         [](const fs::path& d, const fs::path&, const fs::path& o) {
             fs::create_directory_symlink(o, d / "game.staging");
         }},
        {"a leftover staging folder holding a folder link in the middle, pointing out",
         [](const fs::path& d, const fs::path&, const fs::path& o) {
             fs::create_directories(d / "game.staging" / "sub");
             fs::create_directory_symlink(o, d / "game.staging" / "sub" / "link");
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
        // Each case starts without the data folder or links of the one before. Both remove_all and
        // remove act on a link itself and not on its target, and `ec` absorbs the error if a path
        // cannot be removed.
        fs::remove_all(home_.data(), ec);
        fs::remove_all(outside, ec);
        fs::remove(src() / "link", ec);
        fs::remove(src() / "game" / "link", ec);
        write_file(outside / "keep.txt", "precious");
        write_file(outside / "sub" / "deep.txt", "precious too");
        fs::create_directories(home_.data());
        c.plant(home_.data(), src(), outside);
        // Taken after planting and right before the import, so any difference found later comes
        // from the import.
        auto before = snapshot(outside);

        auto r = install::import_game({});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(snapshot(outside), before) << "the folder outside changed";
        EXPECT_FALSE(fs::is_symlink(clone()));
        expect_complete_clone();
        // By default this iterator lists folder links without entering them, so a copied link
        // shows up as an entry and cannot send the loop outside.
        for (auto it = fs::recursive_directory_iterator(clone()); it != fs::recursive_directory_iterator(); ++it) {
            EXPECT_FALSE(it->is_symlink()) << "a link was copied: " << it->path();
        }
    }
}

struct Report {
    std::uint32_t done;
    std::uint32_t total;
    std::string name;
};

// The reports of one run: (0, total, "") first, then `done` rising by one with the same total, each file
// copied reported once by its name; the last report says how many files arrived.
void expect_reports_in_order(const std::vector<Report>& reports, std::uint32_t total,
                             const std::multiset<std::string>& names) {
    // front() and back() are undefined on an empty vector, so the check has to stop here.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().done, 0U);
    EXPECT_EQ(reports.front().name, "");
    std::multiset<std::string> seen;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // Comparing with the index catches gaps, repeats and swapped reports in one step: the
        // report at index 3 must say 3.
        EXPECT_EQ(reports[i].done, i) << "report " << i << " (" << reports[i].name << ")";
        EXPECT_EQ(reports[i].total, total) << "report " << i;
        // The opening report has an empty name and stands for no file. A multiset is used because
        // files in different folders can share a name, and each of them must be reported.
        if (i > 0) seen.insert(reports[i].name);
    }
    EXPECT_EQ(seen, names) << "each file copied is reported once, by its name";
    EXPECT_EQ(reports.back().done, names.size());
}

// Reports carry the bare file name, so the folders are cut off: "extra/e17.pak" becomes "e17.pak".
std::multiset<std::string> names_of(const std::vector<std::string>& rels) {
    std::multiset<std::string> out;
    for (const std::string& rel : rels) out.insert(fs::path(rel).filename().string());
    return out;
}

TEST_F(StagedImport, SeveralFilesAtOnceAreReportedOneByOneOnTheCallingThreadEndingAtTotal) {
    // Files of very different sizes, so that with several workers they finish out of the order they started.
    fs::remove(src() / "TnlHookLoader.dll");  // counted but never copied: the last report would stay below total
    for (int i = 0; i < 160; ++i) {
        // Every tenth file, 16 in all, has 384 KiB, and the others have 1 to 159 bytes. The fill
        // letter changes from file to file, so mixed-up contents would show in the byte
        // comparison.
        const std::size_t size = i % 10 == 0 ? std::size_t{384} << 10 : static_cast<std::size_t>(i);
        write_file(src() / ("pack" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".pak"),
                   std::string(size, static_cast<char>('a' + i % 26)));
    }
    // The list from SetUp lacks the new files, so it is built again. Nothing needs erasing from it
    // now that the loader library is gone from the source.
    expected_ = files_of(src());
    const auto total = static_cast<std::uint32_t>(expected_.size());
    // One worker gives the plain sequence as a baseline, and the last value asks for more than the
    // permitted maximum. The reports must meet the same rules for each count.
    for (unsigned workers : {1U, 2U, 8U, util::kMaxCopyWorkers + 5}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        std::error_code ec;
        fs::remove_all(home_.data(), ec);
        std::vector<Report> reports;
        bool elsewhere = false;
        const auto caller = std::this_thread::get_id();
        auto r = install::import_game(
            [&](std::uint32_t done, std::uint32_t tot, const std::string& name) {
                // The flag and the vector have no lock, which is enough only as long as reports
                // arrive on this thread.
                if (std::this_thread::get_id() != caller) elsewhere = true;
                reports.push_back({done, tot, name});
            },
            workers);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(elsewhere) << "a report came from a worker thread";
        expect_reports_in_order(reports, total, names_of(expected_));
        EXPECT_EQ(reports.back().done, total);
        expect_complete_clone();
        EXPECT_EQ(files_of(clone()).size(), expected_.size() + 1);  // and the rebuilt windowed executable
    }
    EXPECT_GE(util::default_copy_workers(), 1U);
    EXPECT_LE(util::default_copy_workers(), util::kMaxCopyWorkers);
}

// Reads of files whose mode grants nothing fail only without the capabilities that override file modes; a
// process running as root drops them first, so the file is as unreadable for it as for anyone else.
bool drop_mode_override() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &head, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Version 3 of this interface splits the capabilities over two 32-bit words. Both of these
        // numbers are below 32, so their bits are in word 0. They leave the permitted set as well,
        // since otherwise they could be made effective again.
        data[0].effective &= ~(1U << cap);
        data[0].permitted &= ~(1U << cap);
    }
    return ::syscall(SYS_capset, &head, data) == 0;
}

// Runs the import with several workers in a child process that cannot read `unreadable`; answers its reports
// as "done total name" lines and a last line "end ok" or "end " + the error, or one "skip why" line.
std::vector<std::string> import_unable_to_read(const fs::path& unreadable) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"skip pipe2 failed"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (!drop_mode_override()) {
            write_text(fds[1], std::string("skip capset: ") + std::strerror(errno) + "\n");
            ::_exit(0);
        }
        // Tries the file for real, since dropping the capabilities does not prove that it became
        // unreadable. If it still opens, the test has nothing to show on this machine and is
        // skipped.
        if (int fd = ::open(unreadable.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            ::close(fd);
            write_text(fds[1], "skip a file with mode 000 stays readable here\n");
            ::_exit(0);
        }
        // Reports are gathered and sent after the import has ended. A child that dies before then
        // leaves no lines at all, which the caller takes as a failure.
        std::string out;
        auto r = install::import_game(
            [&](std::uint32_t done, std::uint32_t total, const std::string& name) {
                out += std::to_string(done) + " " + std::to_string(total) + " " + name + "\n";
            },
            4);
        out += r ? std::string("end ok\n") : "end " + r.error() + "\n";
        write_text(fds[1], out);
        ::_exit(0);
    }
    ::close(fds[1]);
    auto lines = read_lines(fds[0], [](const std::vector<std::string>& l) {
        return !l.empty() && (l.back().rfind("end ", 0) == 0 || l.back().rfind("skip ", 0) == 0);
    });
    ::close(fds[0]);
    // After a failed fork, pid is -1, and kill(-1) would signal every process that this one may
    // signal, so the guard is essential. A child that has already ended is unharmed by the signal
    // and still has to be reaped. One that hangs is stopped here.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return lines;
}

TEST_F(StagedImport, AFileThatCannotBeReadMidwayIsSkippedAndAMissingRequiredOneLeavesNoClone) {
    fs::remove(src() / "TnlHookLoader.dll");
    expected_ = files_of(src());
    const auto total = static_cast<std::uint32_t>(expected_.size());
    struct Case {
        std::string rel;
        std::string answer;  // "ok", or the whole error text
    };
    // The first file is caught by the check for required files and the second by the check for the
    // main program, each with its own message. The third shows that a skipped file alone does not
    // fail the import.
    const Case cases[] = {
        {"BuildingBlocks/Narratives.dll",
         "your game copy is incomplete \u2014 it is missing: BuildingBlocks/Narratives.dll. The launcher can't "
         "build a working install from it. Get a complete copy of the game (see our Discord) and import again."},
        {"OrvaneMP.exe",
         "import incomplete \u2014 the game's main program couldn't be copied (1 item(s) skipped). If your game is "
         "installed at a drive root (e.g. E:\\), move it into a subfolder such as E:\\Orvane and click Retry."},
        {"extra/e17.pak", "ok"},  // not required: the copy goes on without it and the import succeeds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        std::error_code ec;
        fs::remove_all(home_.data(), ec);
        ASSERT_EQ(::chmod((src() / c.rel).c_str(), 0), 0);
        // The mode is restored as soon as the child is done, before any assertion can leave the
        // test, because the next case needs this file to be readable again.
        std::vector<std::string> lines = import_unable_to_read(src() / c.rel);
        ::chmod((src() / c.rel).c_str(), 0644);
        ASSERT_FALSE(lines.empty()) << "the child reported nothing";
        if (lines.front().rfind("skip ", 0) == 0) GTEST_SKIP() << lines.front().substr(5);
        ASSERT_EQ(lines.back().rfind("end ", 0), 0U) << "the child did not finish: " << lines.back();
        EXPECT_EQ(lines.back().substr(4), c.answer);

        std::vector<Report> reports;
        // The last line is the result and not a report, so it is left out.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string& l = lines[i];
            // In "12 53 e4.pak" the spaces are at 2 and 5, which gives done 12, total 53 and the
            // name from position 6 on. Everything after the second space belongs to the name, so a
            // name with spaces stays whole, and the opening report yields an empty one.
            const std::size_t a = l.find(' ');
            const std::size_t b = l.find(' ', a + 1);
            reports.push_back({static_cast<std::uint32_t>(std::stoul(l.substr(0, a))),
                               static_cast<std::uint32_t>(std::stoul(l.substr(a + 1, b - a - 1))), l.substr(b + 1)});
        }
        std::vector<std::string> arrived = expected_;
        arrived.erase(std::find(arrived.begin(), arrived.end(), c.rel));
        expect_reports_in_order(reports, total, names_of(arrived));
        // With the loader library removed, the unreadable file is the only one counted but not
        // copied, so the gap is exactly one.
        EXPECT_EQ(reports.back().done, total - 1) << "the file that could not be read is not reported";

        EXPECT_FALSE(fs::exists(fs::symlink_status(staging()))) << "the staging folder is left behind";
        if (c.answer == "ok") {
            ASSERT_TRUE(util::is_game_dir(clone()));
            EXPECT_FALSE(fs::exists(fs::symlink_status(clone() / c.rel)));
            for (const std::string& rel : arrived) EXPECT_EQ(read_file(clone() / rel), read_file(src() / rel)) << rel;
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(clone()))) << "a failed import left a clone";
            EXPECT_FALSE(fs::exists(home_.data() / "install.state"));
        }
        EXPECT_EQ(temporaries_below(home_.data()), std::vector<std::string>{});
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
        // The new mount namespace exists only for this child. The parent never sees the tmpfs, and
        // it vanishes with the child, so the child has to list what was left behind. Creating one
        // usually needs privileges, so a refusal is reported as a skip.
        if (::unshare(CLONE_NEWNS) != 0) skip("unshare(CLONE_NEWNS)");
        // Where the root mount is shared, a mount made here would otherwise spread to the parent's
        // namespace. It must therefore be made private before the tmpfs is mounted.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("making / private");
        if (::mount("tmpfs", mount_at.c_str(), "tmpfs", 0, "size=512k") != 0) skip("mounting a tmpfs");
        auto r = install::import_game({});
        std::string report = r ? std::string("answer ok\n") : "answer " + r.error() + "\n";
        std::error_code ec;
        // Walks the tmpfs after the import and names each entry relative to the mount point, such
        // as "QuellmoorVantor/launcher.log". An iteration error ends the list instead of throwing.
        for (auto it = fs::recursive_directory_iterator(mount_at, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            report += "left " + it->path().lexically_relative(mount_at).generic_string() + "\n";
        }
        write_text(fds[1], report);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The number of "left" lines is not known in advance, so this reads until the child exits and
    // the pipe closes.
    auto lines = read_lines(fds[0], [](const std::vector<std::string>&) { return false; });
    ::close(fds[0]);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return lines;
}

TEST_F(StagedImport, AFullDiskFailsWithTheFreeSpaceMessageAndLeavesNothing) {
    // This 3 MiB file alone is six times the size of the 512 KiB tmpfs, so the copy cannot fit.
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
    // The log and the folder around it may stay, since the failed import may write to the log. A
    // remaining staging folder would show up here as "left QuellmoorVantor/game.staging".
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i] == "left QuellmoorVantor" || lines[i] == "left QuellmoorVantor/launcher.log")
            << "left behind: " << lines[i];
    }
}

}  // namespace
