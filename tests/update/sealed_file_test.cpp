// The sealed memory file the self-update holds its package in: what it holds, and that nobody changes it once sealed.
#include "update/sealed_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace {

// Pieces appended one after the other, at the edges of a page and of the chunks a download hands over.
TEST(SealedFile, HoldsExactlyWhatWasAppended) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"an empty piece", {""}},
        {"one byte", {"x"}},
        {"bytes of every value", {[] {
             std::string all;
             for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
             return all;
         }()}},
        {"a page less one, then two bytes", {std::string(4095, 'a'), "bc"}},
        {"many chunks", std::vector<std::string>(100, std::string(16384, 'z'))},
    };
    for (const Case& c : cases) {
        auto file = update::SealedFile::create("quellmoor-vantor-test");
        ASSERT_TRUE(file) << c.name;
        std::string want;
        for (const std::string& p : c.pieces) {
            EXPECT_TRUE(file->append(p)) << c.name;
            want += p;
        }
        EXPECT_EQ(file->bytes(), "") << c.name << ": nothing to read before the seal";
        ASSERT_TRUE(file->seal()) << c.name;
        EXPECT_EQ(file->bytes(), want) << c.name;
        EXPECT_FALSE(file->append("more")) << c.name;
        EXPECT_EQ(file->bytes(), want) << c.name;
        struct stat st {};
        ASSERT_EQ(::fstat(file->fd(), &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), want.size()) << c.name;
    }
}

// Sealed, the file refuses every change, also through a descriptor of its own that another program of the same user
// opens through /proc, and the descriptor handed on is closed for every child it is not handed to.
TEST(SealedFile, RefusesEveryChangeOnceSealed) {
    auto file = update::SealedFile::create("quellmoor-vantor-test");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("signed bytes"));
    ASSERT_TRUE(file->seal());
    EXPECT_EQ(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const std::string path = "/proc/self/fd/" + std::to_string(file->fd());
    util::Fd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(other.fd, 0);
    for (int fd : {file->fd(), other.fd}) {
        EXPECT_EQ(::pwrite(fd, "X", 1, 0), -1) << fd << ": written over";
        EXPECT_EQ(::pwrite(fd, "X", 1, 12), -1) << fd << ": grown by a write";
        EXPECT_NE(::ftruncate(fd, 4), 0) << fd << ": cut short";
        EXPECT_NE(::ftruncate(fd, 64), 0) << fd << ": grown";
        EXPECT_NE(::fallocate(fd, 0, 0, 64), 0) << fd << ": grown by allocation";
        EXPECT_EQ(::mmap(nullptr, 12, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED) << fd;
        EXPECT_NE(::fcntl(fd, F_ADD_SEALS, 0), 0) << fd << ": the seals themselves are sealed";
    }
    util::Fd truncating(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    EXPECT_LT(truncating.fd, 0) << "opened to be cut short";
    EXPECT_EQ(file->bytes(), "signed bytes");
    char back[32] = {};
    EXPECT_EQ(::pread(other.fd, back, sizeof back, 0), 12);
    EXPECT_EQ(std::string(back), "signed bytes");
}

// A file someone holds a writable shared mapping of cannot be sealed: then it is refused, never read as sealed.
TEST(SealedFile, AWritableMappingKeepsItFromBeingSealed) {
    auto file = update::SealedFile::create("quellmoor-vantor-test");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(std::string(4096, 'a')));
    void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd(), 0);
    ASSERT_NE(at, MAP_FAILED);
    EXPECT_FALSE(file->seal());
    EXPECT_EQ(file->bytes(), "");
    ::munmap(at, 4096);
}

// The name is only what /proc shows; one longer than the system takes is cut, not refused.
TEST(SealedFile, AnyNameGivesAFile) {
    for (const std::string& name : {std::string(), std::string(249, 'n'), std::string(4000, 'n')}) {
        auto file = update::SealedFile::create(name);
        ASSERT_TRUE(file) << name.size();
        const std::string shown = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file->fd()));
        EXPECT_EQ(shown, "/memfd:" + name.substr(0, 249) + " (deleted)") << name.size();
    }
}

}  // namespace
