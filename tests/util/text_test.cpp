// SHA-256 text, the lenient base64 decoder, DOS date and time, the PATH lookup and the process scan.
#include "util/text.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "support/temp_dir.hpp"

// Checks the text helpers against tables of fixed results, by encoding and decoding again, and
// against real state: files in a temporary folder, a changed PATH and working directory, a spawned
// process. Table rows are checked with EXPECT, so one bad row does not hide the next. The working
// directory and the child outlive a single check, so the OnPath fixture puts the directory back
// and Child's destructor ends its process. POSIX leaves the declaration of environ to the program;
// it passes this process's environment on to the child.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST(Sha256, StandardVectorsInLowerCaseHex) {
    struct Case {
        std::string in;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff", 2), "" /* checked against the file form below */},
    };
    for (const Case& c : cases) {
        std::string h = util::sha256_hex(c.in);
        EXPECT_EQ(h.size(), 64U);
        // A row with an empty digest has no fixed value to compare, so only its length is checked.
        if (*c.hex != 0) {
            EXPECT_EQ(h, c.hex) << c.in.substr(0, 20);
        }
    }
}

TEST(Sha256, FileFormStreamsToTheSameText) {
    TempDir t;
    // 3158073 bytes, an odd number: a reader with a buffer of any even size ends on a partly
    // filled block.
    std::string big(3 * (1 << 20) + 12345, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (char& c : big) c = static_cast<char>(rng());
    const std::string samples[] = {"", "abc", std::string(1000000, 'a'), big};
    for (const std::string& s : samples) {
        write_file(t / "f", s);
        auto h = util::digest_file(t / "f");
        ASSERT_TRUE(h) << h.error();
        EXPECT_EQ(h->sha, util::sha256_hex(s)) << s.size();
        EXPECT_EQ(h->size, s.size());
    }
    auto missing = util::digest_file(t / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // Linux opens a directory for reading without complaint and refuses only the read, so checking
    // the open alone would miss this case.
    auto folder = util::digest_file(t.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(Base64, LenientDecodeTable) {
    struct Case {
        const char* in;
        // A std::string rather than a C string, because some results hold NUL bytes and must be
        // compared at full length.
        std::string out;
    };
    // Each accepted character adds six bits, and bits short of a whole byte are dropped: "Q" gives
    // nothing, "QQ" gives 12 bits and so one byte. "QQ==QQ==" is read as QQQQ, four times 010000,
    // which regroups into 0x41 0x04 0x10.
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"QU JD", "ABC"},
        {"QUI=", "AB"},
        {"QQ", "A"},
        {"Q", ""},
        {"QUJD===", "ABC"},
        {"-_-__-", ""},
        {"", ""},
        {"QUJD\nREVG\r\n", "ABCDEF"},
        {"QU\xc3\xa9JD", "ABC"},  // bytes of 128 and above are passed over
        {"/+/+", "\xff\xef\xfe"},
        // Padding is passed over too: two padded texts decode as one bit stream.
        {"QQ==QQ==", std::string("\x41\x04\x10", 3)},
        {"QUI=QUI=", std::string("\x41\x42\x10\x50", 4)},
        {"AAAA", std::string(3, '\0')},
    };
    for (const Case& c : cases) EXPECT_EQ(util::b64_decode(c.in), c.out) << c.in;
}

TEST(Base64, EncodeRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 up to 222 go through all
    // three padding forms.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::string part = all.substr(0, n);
        EXPECT_EQ(util::b64_decode(util::b64_encode(part)), part) << n;
    }
    EXPECT_EQ(util::b64_encode("AB"), "QUI=");
    EXPECT_EQ(util::b64_encode("A"), "QQ==");
}

TEST(DosDateTime, PackedFieldsTable) {
    struct Case {
        const char* what;
        std::int64_t secs;
        std::uint16_t time;
        std::uint16_t date;
    };
    // The date is (year - 1980) << 9 | month << 5 | day, the time hour << 11 | minute << 5 |
    // second / 2, both in UTC. For the first row 44, 2 and 29 give 0x585D; 13, 45 and 59 / 2 = 29
    // give 0x6DBD, so the odd second is lost. Years outside 1980 to 2107 are clamped, while month
    // and day stay as they are.
    const Case cases[] = {
        {"2024-02-29 13:45:59", 1709214359, 0x6DBD, 0x585D},
        {"1975-06-15 12:00:00: year 0, real month and day", 172065600, 12 << 11, (6 << 5) | 15},
        {"1980-01-01 00:00:00", 315532800, 0, 0x0021},
        {"2107-12-31 23:59:59", 4354819199, 0xBF7D, 0xFF9F},
        {"2200-01-01: year clamped to 127", 7258118400, 0, (127 << 9) | (1 << 5) | 1},
        {"before 1970 counts as 1970-01-01", -5, 0, 0x0021},
    };
    for (const Case& c : cases) {
        auto [time, date] = util::dos_datetime_at(c.secs);
        EXPECT_EQ(time, c.time) << c.what;
        EXPECT_EQ(date, c.date) << c.what;
    }
    // The current clock gives a date after 2020.
    auto [time, date] = util::dos_datetime();
    EXPECT_GE(date >> 9, 40);
    // The five hour bits could hold up to 31, so this catches a wrongly shifted field.
    EXPECT_LE(time >> 11, 23);
}

class OnPath : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the change of directory below, or TearDown would have nowhere to return to.
        old_cwd_ = fs::current_path();
        write_file(t_ / "bin" / "tool", "#!/bin/sh\n");  // no execute bit: it still counts
        fs::create_directories(t_ / "bin" / "dirtool");
        write_file(t_ / "cwd" / "here", "x");
        fs::create_symlink(t_ / "bin" / "tool", t_ / "bin" / "linked");
        fs::create_symlink(t_ / "bin" / "nothing", t_ / "bin" / "dangling");
        fs::current_path(t_ / "cwd");
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // folder by the time t_ goes.
    void TearDown() override { fs::current_path(old_cwd_); }

    TempDir t_;
    EnvGuard env_;
    fs::path old_cwd_;
};

TEST_F(OnPath, RegularFilesInThePathFolders) {
    const std::string bin = (t_ / "bin").string();
    struct Case {
        // nullopt unsets PATH, which differs from "": an empty PATH counts as one empty element
        // and so finds "here" in the working directory.
        std::optional<std::string> path;
        const char* program;
        bool found;
    };
    const Case cases[] = {
        {std::nullopt, "tool", false},   {"/nonexistent:" + bin, "tool", true},
        {bin, "linked", true},           {bin, "dangling", false},
        {bin, "dirtool", false},         {bin, "absent", false},
        {"/nonexistent:", "here", true},  // an empty element is the working directory
        {":/nonexistent", "here", true}, {"", "here", true},
        {"/nonexistent", "here", false},
    };
    for (const Case& c : cases) {
        env_.set("PATH", c.path);
        EXPECT_EQ(util::on_path(c.program), c.found) << (c.path ? *c.path : "<unset>") << " " << c.program;
    }
}

// A child whose command line carries a known argument; killed and reaped at the end.
class Child {
public:
    explicit Child(const std::string& argv0) {
        std::string a0 = argv0;
        std::string a1 = "30";
        char* argv[] = {a0.data(), a1.data(), nullptr};
        // The path is given separately from argv, so argv[0] can be any text while sleep still
        // runs. EXPECT is used because gtest's ASSERT macros return and cannot stand in a
        // constructor.
        EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
        // posix_spawn returns as soon as the kernel lets the parent go on during the child's execve, which is
        // before the new arguments show in /proc: the child is only ready once its command line is its own.
        const std::string own = a0 + '\0' + a1 + '\0';
        const fs::path cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // /proc gives each argument followed by a NUL, the form `own` was built in. A pid that is
        // not positive skips the wait.
        while (pid_ > 0 && read_file(cmdline) != own && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(read_file(cmdline), own) << "the child's command line within 10 s";
    }
    // A copy would kill and reap the same pid a second time, when it might already belong to
    // another process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // kill with pid -1 signals every process the user may signal, so the initial value must
        // not reach it. waitpid returns only once the child has ended, which the last scan of the
        // test below relies on.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

TEST(AnyCmdlineContains, FindsAnArgumentIgnoringAsciiCaseButNotAcrossArguments) {
    // Pid and clock reading make the marker unique to this run, so no other process should match
    // before the child starts.
    std::string marker = "qv-marker-" + std::to_string(::getpid()) + "-" +
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    EXPECT_FALSE(util::any_cmdline_contains(marker));
    {
        // Not named like the game: a play session running beside this test would follow it.
        Child child("/opt/StandIn/" + marker + "/StandIn.exe");
        std::string upper = marker;
        // toupper is undefined for negative values other than EOF, hence the cast through unsigned
        // char.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(util::any_cmdline_contains(marker));
        EXPECT_TRUE(util::any_cmdline_contains(upper));
        EXPECT_TRUE(util::any_cmdline_contains(marker + "/standin.EXE"));
        // "…/StandIn.exe" NUL "30": a needle across the separator is not found.
        EXPECT_FALSE(util::any_cmdline_contains(marker + "/StandIn.exe30"));
        // Would be found if the scan joined the arguments with spaces.
        EXPECT_FALSE(util::any_cmdline_contains(marker + "/StandIn.exe 30"));
    }
    // The child was killed and reaped at the end of the block, so its command line is gone.
    EXPECT_FALSE(util::any_cmdline_contains(marker));
}

}  // namespace
