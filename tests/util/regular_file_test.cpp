// Opening replaceable files: links not followed, FIFOs not waited on, only regular files kept; the bounded tail read.
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/bounded.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

// Plants one kind of file at a name, opens it with util::open_regular or util::read_regular_tail,
// and checks the errno, error text or bytes that come back. Opens that could wait on a FIFO run
// under testing_support::run_bounded, whose closure reports its outcome as a number and which
// yields nothing at the time limit. The file holding this text lies outside the opened name and is
// the witness: the open cases read it again to show that nothing was written through a link.
constexpr std::string_view kOutside = "OUTSIDE-MARKER-0b5e";

// What sits at the name before the open.
enum class Planted { Nothing, Regular, LinkToFile, DanglingLink, Folder, Fifo };

// The parent folder of a link or FIFO must already exist. The return type has to stay void, since
// ASSERT_EQ leaves the function with a bare return.
void plant(Planted what, const fs::path& at, const fs::path& outside) {
    switch (what) {
        case Planted::Nothing:
            break;
        case Planted::Regular:
            write_file(at, "inside");
            break;
        case Planted::LinkToFile:
            fs::create_symlink(outside, at);
            break;
        case Planted::DanglingLink:
            // The folder of the link's target exists and only the file is absent, so a creating
            // open that followed the link would succeed and leave not-yet behind for the test to
            // find.
            fs::create_symlink(outside.parent_path() / "not-yet", at);
            break;
        case Planted::Folder:
            fs::create_directories(at);
            break;
        case Planted::Fifo:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << std::strerror(errno);
            break;
    }
}

TEST(OpenRegular, OnlyARegularFileReachedWithoutALinkIsKept) {
    struct Case {
        const char* what;
        Planted planted;
        int flags;
        int want_errno;  // 0: the open succeeds
    };
    // ENXIO is the system's own answer to a non-blocking write-only open of a FIFO nobody reads.
    // EINVAL and EISDIR are different: a non-blocking O_RDONLY open of a FIFO or a folder
    // succeeds, so these two must come from a check of the file type.
    const Case cases[] = {
        {"regular file, read", Planted::Regular, O_RDONLY, 0},
        {"regular file, append", Planted::Regular, O_WRONLY | O_APPEND, 0},
        {"missing, created", Planted::Nothing, O_WRONLY | O_APPEND | O_CREAT, 0},
        {"missing, read", Planted::Nothing, O_RDONLY, ENOENT},
        {"link to a file, read", Planted::LinkToFile, O_RDONLY, ELOOP},
        {"link to a file, append", Planted::LinkToFile, O_WRONLY | O_APPEND | O_CREAT, ELOOP},
        {"dangling link, create", Planted::DanglingLink, O_WRONLY | O_APPEND | O_CREAT, ELOOP},
        {"folder, read", Planted::Folder, O_RDONLY, EISDIR},
        {"FIFO without a writer, read", Planted::Fifo, O_RDONLY, EINVAL},
        {"FIFO without a reader, append", Planted::Fifo, O_WRONLY | O_APPEND | O_CREAT, ENXIO},
    };
    for (const Case& c : cases) {
        TempDir t;
        write_file(t / "outside/target", kOutside);
        const fs::path at = t / "in/name";
        // O_CREAT makes the file but no folders, so "missing, created" needs this one in place.
        fs::create_directories(at.parent_path());
        plant(c.planted, at, t / "outside/target");
        // A blocking open of a FIFO waits for its other end forever: the child is killed at the limit instead.
        auto got = testing_support::run_bounded(10s, [&] {
            int fd = util::open_regular(at, c.flags, 0600);
            if (fd >= 0) {
                ::close(fd);
                return 0;
            }
            // The open ran in the child, so its errno has to travel back as the result; 0 is free
            // to mean success.
            return errno;
        });
        ASSERT_TRUE(got.has_value()) << c.what << ": the open did not return";
        EXPECT_EQ(*got, c.want_errno) << c.what << ": " << std::strerror(*got);
        EXPECT_EQ(read_file(t / "outside/target"), kOutside) << c.what;
        EXPECT_FALSE(fs::exists(t / "outside/not-yet")) << c.what << ": created through the link";
        // A refusal must also leave the planted entry as it was. symlink_status looks at the name
        // itself, where status would follow a link and describe its target.
        if (c.planted == Planted::Fifo) {
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(at))) << c.what;
        }
        if (c.planted == Planted::LinkToFile) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at))) << c.what;
        }
    }
}

TEST(OpenRegular, FifoWithAReaderIsNotWrittenTo) {
    TempDir t;
    const fs::path at = t / "fifo";
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    // O_NONBLOCK lets this end open before there is a writer. With a reader present, a write-only
    // open no longer fails with ENXIO, so only the type check can refuse the FIFO.
    int reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto got = testing_support::run_bounded(10s, [&] {
        int fd = util::open_regular(at, O_WRONLY | O_APPEND);
        if (fd >= 0) {
            (void)::write(fd, "x", 1);
            ::close(fd);
            return 0;
        }
        return errno;
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, EINVAL);
    char c = 0;
    // End of file gives 0 and an empty pipe with a writer gives -1; only a delivered byte gives 1.
    EXPECT_LE(::read(reader, &c, 1), 0) << "a byte reached the FIFO";
    ::close(reader);
}

TEST(ReadRegularTail, KeepsTheLastBytesUpToTheCap) {
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t cap;
        std::string want;
    };
    // The tail starts at size minus cap: "abcde" with cap 4 starts at offset 1, and the 200003
    // bytes with cap 150003 start at 50000, leaving 150000 y and "end".
    const Case cases[] = {
        {"empty file", "", 4, ""},
        {"smaller than the cap", "abc", 4, "abc"},
        {"exactly the cap", "abcd", 4, "abcd"},
        {"one byte over", "abcde", 4, "bcde"},
        {"far over", std::string(100000, 'x') + "tail", 4, "tail"},
        {"cap larger than one read", std::string(200000, 'y') + "end", 150003, std::string(150000, 'y') + "end"},
        {"zero cap", "abc", 0, ""},
    };
    for (const Case& c : cases) {
        TempDir t;
        write_file(t / "f", c.bytes);
        auto got = util::read_regular_tail(t / "f", c.cap);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
        EXPECT_EQ(got->size(), c.want.size()) << c.what;
        // Compared inside EXPECT_TRUE, so a mismatch does not print up to 150003 bytes; the size
        // check gives the short answer.
        EXPECT_TRUE(*got == c.want) << c.what;
    }
}

TEST(ReadRegularTail, RefusesWhatIsNotARegularFile) {
    TempDir t;
    write_file(t / "outside", kOutside);
    fs::create_symlink(t / "outside", t / "link");
    fs::create_directories(t / "folder");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"link", "Too many levels of symbolic links (os error 40)"},
        {"folder", "Is a directory (os error 21)"},
        {"fifo", "Invalid argument (os error 22)"},
        {"missing", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        auto got = testing_support::run_bounded(10s, [&] {
            auto r = util::read_regular_tail(t / c.name, 1024);
            // 0 means the file was read, 1 the expected error, 2 another one. The text is compared
            // here because only the number leaves the closure.
            return r.has_value() ? 0 : (r.error() == c.error ? 1 : 2);
        });
        ASSERT_TRUE(got.has_value()) << c.name << ": the read did not return";
        EXPECT_EQ(*got, 1) << c.name << (*got == 0 ? ": read" : ": another error");
    }
}

}  // namespace
