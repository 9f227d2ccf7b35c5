// A body's bytes written to one open file and hashed on the way, the hash on a thread of its own.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/text.hpp"

namespace util {

// The receiving thread writes each chunk as it comes, straight from the transfer's buffer while it is still in the
// cache, and copies it into blocks for the hash; once a body outgrows its first block, a thread of its own hashes
// each full block, so receiving, writing and hashing run side by side. At most kBlocks blocks are held. A body that
// fits one block is hashed on the receiving thread with no thread started, and so is every block when no thread
// can be started.
class HashPipe {
public:
    static constexpr std::size_t kBlockSize = std::size_t{1} << 20;
    static constexpr std::size_t kBlocks = 4;

    // How the hash runs: on its own thread once the first block is full, or always where the bytes arrive (what
    // happens when the system has no thread to give).
    enum class Hashing : std::uint8_t { Threaded, Inline };

    // Writes to `fd`, which the caller keeps open until finish() or the destructor.
    explicit HashPipe(int fd, Hashing hashing = Hashing::Threaded)
        : fd_(fd), inline_only_(hashing == Hashing::Inline) {}
    HashPipe(const HashPipe&) = delete;
    HashPipe& operator=(const HashPipe&) = delete;
    HashPipe(HashPipe&&) = delete;
    HashPipe& operator=(HashPipe&&) = delete;
    ~HashPipe() { stop(); }

    // False once a write failed; nothing more should be pushed then.
    bool push(std::string_view chunk);

    // Takes the last bytes; answers the SHA-256 of the whole body, as sha256_hex writes it. Call once.
    std::string finish();

    // Whether a thread of its own took part in the hash (for tests).
    [[nodiscard]] bool threaded() const { return thread_used_; }

private:
    void hand_over();
    void start();
    void run();
    void stop();

    int fd_;
    bool inline_only_;
    Sha256 hash_;
    std::array<std::string, kBlocks> ring_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t produced_ = 0;  // blocks handed over
    std::uint64_t hashed_ = 0;    // blocks the hash has taken
    bool closing_ = false;
    bool started_ = false;
    bool thread_used_ = false;
    std::thread hasher_;
};

}  // namespace util
