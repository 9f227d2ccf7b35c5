// The hash-while-writing pipe: bytes on disk and digest against the plain digest, at every block edge, with and
// without the hashing thread.
#include "util/hash_pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "support/temp_dir.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using util::HashPipe;

constexpr std::size_t kBlock = HashPipe::kBlockSize;

// Bytes that differ from block to block, so a block hashed twice, dropped or out of order changes the digest.
std::string body_of(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242U;
    for (char& c : s) {
        x ^= x << 13U;
        x ^= x >> 17U;
        x ^= x << 5U;
        c = static_cast<char>(x);
    }
    return s;
}

struct Case {
    const char* name;
    std::size_t size;
    std::size_t chunk;  // the transfer's piece size
};

TEST(HashPipe, WritesAndHashesEveryByteAtEachBlockEdge) {
    const Case cases[] = {
        {"empty", 0, 16384},
        {"one byte", 1, 16384},
        {"one block less one", kBlock - 1, 16384},
        {"one block", kBlock, 16384},
        {"one block and one", kBlock + 1, 16384},
        {"four blocks and one", (4 * kBlock) + 1, 16384},
        {"ring wrapped twice, odd pieces", (9 * kBlock) + 3, 7777},
        {"one piece larger than the ring", (5 * kBlock) + 11, (5 * kBlock) + 11},
    };
    for (const HashPipe::Hashing hashing : {HashPipe::Hashing::Threaded, HashPipe::Hashing::Inline}) {
        const bool threaded = hashing == HashPipe::Hashing::Threaded;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (threaded ? ", threaded" : ", inline"));
            TempDir dir;
            const auto path = dir / "body";
            const std::string body = body_of(c.size);
            util::Fd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
            ASSERT_GE(fd.fd, 0);
            HashPipe pipe(fd.fd, hashing);
            for (std::size_t at = 0; at < body.size(); at += c.chunk) {
                ASSERT_TRUE(pipe.push(std::string_view(body).substr(at, std::min(c.chunk, body.size() - at))));
            }
            EXPECT_EQ(pipe.finish(), util::sha256_hex(body));
            // The thread starts only for a body that fills its first block, and never when told not to.
            EXPECT_EQ(pipe.threaded(), threaded && c.size >= kBlock);
            EXPECT_TRUE(read_file(path) == body);
        }
    }
}

TEST(HashPipe, AFailedWriteIsToldAndTheRestStillEnds) {
    TempDir dir;
    testing_support::write_file(dir / "ro", "");
    util::Fd fd{::open((dir / "ro").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(fd.fd, 0);
    HashPipe pipe(fd.fd);
    EXPECT_FALSE(pipe.push(body_of(kBlock + 1)));
    // Dropped without finish(): the destructor stops whatever was started.
}

TEST(HashPipe, DroppedMidBodyStopsItsThread) {
    TempDir dir;
    util::Fd fd{::open((dir / "body").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    ASSERT_GE(fd.fd, 0);
    {
        HashPipe pipe(fd.fd);
        ASSERT_TRUE(pipe.push(body_of((3 * kBlock) + 5)));
        EXPECT_TRUE(pipe.threaded());
    }  // joined here, or the test ends in std::terminate
}

}  // namespace
