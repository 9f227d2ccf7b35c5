// The bounded tail of a child's output pipe, drained by a thread of its own so neither the child nor its reader
// ever waits on the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace util {

class OutputTail {
public:
    // A pipe whose write end goes to a child (as `write_end`), read here (`read_end`, close-on-exec).
    struct Pipe {
        Fd read_end{-1};
        Fd write_end{-1};
    };
    static Result<Pipe> make_pipe();

    // Drains `read_end` until every writer has closed it, keeping its last `cap` bytes; what it reads is also
    // copied to `forward_fd` when that is not negative (errors there are ignored). The thread holds the tail until
    // the pipe ends, so it outlives every owner that lets go of it earlier.
    static std::shared_ptr<OutputTail> start(Fd read_end, std::size_t cap, int forward_fd = -1);

    OutputTail(const OutputTail&) = delete;
    OutputTail& operator=(const OutputTail&) = delete;
    ~OutputTail();

    // The kept bytes once every byte written into the pipe before this call has been read, or once `limit` has
    // passed, whichever comes first; so a writer that has exited has all its output in the answer.
    std::string settle(std::chrono::milliseconds limit);
    // The kept bytes as they stand.
    [[nodiscard]] std::string bytes() const;
    // Whether every writer has closed the pipe and all it held has been read.
    [[nodiscard]] bool ended() const;

private:
    OutputTail(Fd read_end, Fd wake, std::size_t cap, int forward_fd);
    void drain() noexcept;
    void keep(const char* data, std::size_t n);

    Fd read_end_;
    Fd wake_;  // an event counter that asks the drain thread for a pass
    const std::size_t cap_;
    const int forward_fd_;

    mutable std::mutex mutex_;
    std::condition_variable passed_;
    std::string tail_;
    std::uint64_t asked_ = 0;     // passes asked for by settle
    std::uint64_t answered_ = 0;  // the newest ask whose pass has read all the pipe held
    bool ended_ = false;
};

}  // namespace util
