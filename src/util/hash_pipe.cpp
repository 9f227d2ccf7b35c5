// The hash-while-writing pipe of a download.
#include "util/hash_pipe.hpp"

#include <algorithm>
#include <system_error>

#include "util/fs.hpp"

namespace util {

bool HashPipe::push(std::string_view chunk) {
    if (!write_all(fd_, chunk)) return false;
    while (!chunk.empty()) {
        std::string& block = ring_[produced_ % kBlocks];
        const std::size_t n = std::min(chunk.size(), kBlockSize - block.size());
        block.append(chunk.substr(0, n));
        chunk.remove_prefix(n);
        if (block.size() == kBlockSize) hand_over();
    }
    return true;
}

std::string HashPipe::finish() {
    std::string& last = ring_[produced_ % kBlocks];
    if (!started_) {
        hash_.update(last);
    } else if (!last.empty()) {
        hand_over();
    }
    stop();
    return hash_.hex();
}

// The block being filled is full (or the last one): the hash takes it, and the next block is waited for until the
// hash is done with what it held before.
void HashPipe::hand_over() {
    if (!started_) start();
    if (!hasher_.joinable()) {  // no thread: the hash runs here
        std::string& b = ring_[produced_ % kBlocks];
        hash_.update(b);
        b.clear();
        return;
    }
    std::unique_lock lock(m_);
    ++produced_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return produced_ - hashed_ < kBlocks; });
    ring_[produced_ % kBlocks].clear();  // keeps its capacity for the next bytes
}

void HashPipe::start() {
    started_ = true;
    if (inline_only_) return;
    try {
        hasher_ = std::thread([this] { run(); });
        thread_used_ = true;
    } catch (const std::system_error&) {
        // hashed where the bytes arrive
    }
}

void HashPipe::run() {
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [&] { return closing_ || hashed_ < produced_; });
        if (hashed_ == produced_) return;  // closing, and every block taken
        const std::string& b = ring_[hashed_ % kBlocks];
        lock.unlock();
        hash_.update(b);
        lock.lock();
        ++hashed_;
        cv_.notify_all();
    }
}

void HashPipe::stop() {
    {
        std::lock_guard lock(m_);
        closing_ = true;
    }
    cv_.notify_all();
    if (hasher_.joinable()) hasher_.join();
}

}  // namespace util
