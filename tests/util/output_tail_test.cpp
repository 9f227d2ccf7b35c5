// The output-tail worker alone: sizes at the edges of its cap and of its read block, a writer that has ended, one
// that keeps the pipe open, and the copy it passes on.
#include "util/output_tail.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// `n` bytes that differ from one position to the next, so a tail cut in the wrong place shows.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

void write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(w, 0);
        done += static_cast<std::size_t>(w);
    }
}

TEST(OutputTail, KeepsTheLastBytesAtEveryEdge) {
    constexpr std::size_t kCap = 4096;
    constexpr std::size_t kBlock = 16384;  // the worker's read size
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, kCap - 1, kCap, kCap + 1, kBlock - 1, kBlock, kBlock + 1,
                          std::size_t{1} << 20}) {
        SCOPED_TRACE(n);
        auto pipe = util::OutputTail::make_pipe();
        ASSERT_TRUE(pipe) << pipe.error();
        auto tail = util::OutputTail::start(std::move(pipe->read_end), kCap);
        ASSERT_TRUE(tail);
        const std::string all = pattern(n);
        // A writer on a thread of its own: a megabyte is more than the pipe holds, so the worker must drain it.
        util::Fd writer = std::move(pipe->write_end);
        std::thread t([&] {
            write_all(writer.fd, all);
            writer = util::Fd(-1);
        });
        t.join();
        std::string kept = tail->settle(10s);
        EXPECT_EQ(kept, all.substr(all.size() - std::min(all.size(), kCap)));
        for (int i = 0; i < 1000 && !tail->ended(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(tail->ended());
    }
}

// A writer that still holds the pipe open (as wineserver holds the game's): what it wrote before is in the answer,
// which does not wait for the pipe to end.
TEST(OutputTail, SettleAnswersWhileTheWriterStaysOpen) {
    auto pipe = util::OutputTail::make_pipe();
    ASSERT_TRUE(pipe);
    auto tail = util::OutputTail::start(std::move(pipe->read_end), 64);
    ASSERT_TRUE(tail);
    for (const std::string& chunk : {std::string("first line\n"), std::string("gamescope: invalid option -- 'S'\n")}) {
        write_all(pipe->write_end.fd, chunk);
        std::string kept = tail->settle(10s);
        EXPECT_EQ(kept.substr(kept.size() - chunk.size()), chunk);
        EXPECT_FALSE(tail->ended());
    }
    EXPECT_EQ(tail->settle(10s), "first line\ngamescope: invalid option -- 'S'\n");
}

// Everything read is passed on unchanged, also what lies beyond the cap.
TEST(OutputTail, PassesEverythingOn) {
    auto out = util::OutputTail::make_pipe();
    ASSERT_TRUE(out);
    auto copy = util::OutputTail::make_pipe();
    ASSERT_TRUE(copy);
    auto tail = util::OutputTail::start(std::move(out->read_end), 16, copy->write_end.fd);
    ASSERT_TRUE(tail);
    const std::string all = pattern(3000);
    write_all(out->write_end.fd, all);
    out->write_end = util::Fd(-1);
    for (int i = 0; i < 2000 && !tail->ended(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tail->ended());
    copy->write_end = util::Fd(-1);
    std::string got;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
        ssize_t n = ::read(copy->read_end.fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else {
            std::this_thread::sleep_for(1ms);  // the read end does not block
        }
    }
    EXPECT_EQ(got, all);
    EXPECT_EQ(tail->bytes(), all.substr(all.size() - 16));
}

}  // namespace
