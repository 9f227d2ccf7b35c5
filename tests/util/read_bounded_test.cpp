// Whole reads of replaceable small files: links, FIFOs, devices and folders refused, the size bounded before and
// while reading, a missing file told apart from a refused one.
#include "util/read_bounded.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "support/bounded.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

constexpr std::uint64_t kCap = 64;
constexpr std::string_view kOutside = "OUTSIDE-7d1c";

enum class Planted {
    Nothing,
    Regular,
    AtCap,
    OverCap,
    SparseHuge,
    LinkToFile,
    LinkToDevZero,
    LinkedFolder,
    Folder,
    Fifo
};

void plant(Planted what, const fs::path& at, const fs::path& outside) {
    fs::create_directories(at.parent_path());
    switch (what) {
        case Planted::Nothing:
            break;
        case Planted::Regular:
            write_file(at, "Width=1024\n");
            break;
        case Planted::AtCap:
            write_file(at, std::string(kCap, 'a'));
            break;
        case Planted::OverCap:
            write_file(at, std::string(kCap + 1, 'a'));
            break;
        case Planted::SparseHuge:
            write_file(at, "Width=1024\n");
            ASSERT_EQ(::truncate(at.c_str(), off_t{2} << 30), 0) << std::strerror(errno);
            break;
        case Planted::LinkToFile:
            fs::create_symlink(outside, at);
            break;
        case Planted::LinkToDevZero:
            fs::create_symlink("/dev/zero", at);
            break;
        case Planted::LinkedFolder:
            // The file itself is regular, but the folder on the way is a link out.
            fs::remove_all(at.parent_path());
            fs::create_symlink(outside.parent_path(), at.parent_path());
            break;
        case Planted::Folder:
            fs::create_directories(at);
            break;
        case Planted::Fifo:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << std::strerror(errno);
            break;
    }
}

TEST(ReadBounded, OnlyARegularFileWithinItsCapIsRead) {
    struct Case {
        const char* what;
        Planted planted;
        bool missing;                      // nothing at the name
        const char* rel;                   // what is read, beneath the root
        std::optional<std::string> bytes;  // expected bytes; none with `missing` false: refused with `error`
        std::string error;
    };
    const std::string too_large = "larger than 64 bytes";
    const Case cases[] = {
        {"regular file", Planted::Regular, false, "sub/name", "Width=1024\n", ""},
        {"exactly the cap", Planted::AtCap, false, "sub/name", std::string(kCap, 'a'), ""},
        {"one byte over the cap", Planted::OverCap, false, "sub/name", std::nullopt, too_large},
        {"2 GiB sparse file", Planted::SparseHuge, false, "sub/name", std::nullopt, too_large},
        {"nothing there", Planted::Nothing, true, "sub/name", std::nullopt, ""},
        {"folder on the way missing", Planted::Nothing, true, "nowhere/name", std::nullopt, ""},
        {"a file where a folder would be", Planted::Regular, true, "sub/name/inner", std::nullopt, ""},
        {"link to a file outside", Planted::LinkToFile, false, "sub/name", std::nullopt,
         "a symbolic link, not followed"},
        {"link to /dev/zero", Planted::LinkToDevZero, false, "sub/name", std::nullopt, "a symbolic link, not followed"},
        {"linked folder on the way", Planted::LinkedFolder, false, "sub/target", std::nullopt,
         "a symbolic link, not followed"},
        {"folder", Planted::Folder, false, "sub/name", std::nullopt, "Is a directory (os error 21)"},
        {"FIFO without a writer", Planted::Fifo, false, "sub/name", std::nullopt, "not a regular file"},
    };
    for (const Case& c : cases) {
        TempDir t;
        write_file(t / "outside/target", kOutside);
        const fs::path at = t / "root/sub/name";  // read as `rel`, which may name something else on purpose
        plant(c.planted, at, t / "outside/target");
        // A blocking open or an endless read would never return: the child is killed at the limit instead.
        auto got = testing_support::run_bounded(20s, [&] {
            auto r = util::read_bounded(t / "root", c.rel, kCap);
            if (!r) return r.error() == c.error ? 1 : 2;
            if (!*r) return c.missing ? 3 : 4;
            return c.bytes && **r == *c.bytes ? 5 : 6;
        });
        ASSERT_TRUE(got.has_value()) << c.what << ": the read did not return";
        const int want = !c.error.empty() ? 1 : c.missing ? 3 : 5;
        EXPECT_EQ(*got, want) << c.what;
        // In this process too, for the texts the child only compared.
        if (c.planted != Planted::Fifo) {
            auto r = util::read_bounded(t / "root", c.rel, kCap);
            if (!c.error.empty()) {
                ASSERT_FALSE(r) << c.what;
                EXPECT_EQ(r.error(), c.error) << c.what;
            }
        }
        EXPECT_EQ(read_file(t / "outside/target"), kOutside) << c.what;
    }
}

TEST(ReadBounded, TheFileFormIsReadBeneathItsOwnFolder) {
    TempDir t;
    write_file(t / "dir/a.ini", "x=1\n");
    auto r = util::read_bounded(t / "dir/a.ini", kCap);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "x=1\n");

    fs::create_symlink(t / "dir/a.ini", t / "dir/b.ini");
    r = util::read_bounded(t / "dir/b.ini", kCap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a symbolic link, not followed");

    // The folder given is the launcher's choice: a link naming it is followed.
    fs::create_symlink(t / "dir", t / "linked-dir");
    r = util::read_bounded(t / "linked-dir/a.ini", kCap);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "x=1\n");
}

// The system tells no size for the files of /proc (their fstat says 0), as for a file that grows after it was
// looked at: the bound holds for the bytes actually read.
TEST(ReadBounded, TheBoundHoldsWhileReading) {
    const fs::path own = "/proc/" + std::to_string(::getpid());
    struct stat st {};
    ASSERT_EQ(::stat((own / "maps").c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 0) << "this kernel tells the size of /proc files: the case shows nothing";
    auto r = util::read_bounded(own, "maps", kCap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "larger than 64 bytes");
    auto whole = util::read_bounded(own, "maps", util::kTextFileCap);
    ASSERT_TRUE(whole && *whole) << (whole ? "" : whole.error());
    EXPECT_GT((*whole)->size(), kCap);
}

}  // namespace
