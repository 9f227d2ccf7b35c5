// The output-tail worker: one thread per pipe, reading whatever arrives and keeping only the newest bytes.
#include "util/output_tail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include "util/fs.hpp"

namespace util {

Result<OutputTail::Pipe> OutputTail::make_pipe() {
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail("pipe: " + sys_error(errno));
    Pipe p{Fd(fds[0]), Fd(fds[1])};
    // Only the read end is ours to make non-blocking: the child's end keeps the blocking writes it expects.
    int flags = ::fcntl(p.read_end.fd, F_GETFL);
    if (flags < 0 || ::fcntl(p.read_end.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("pipe: " + sys_error(errno));
    return p;
}

OutputTail::OutputTail(Fd read_end, Fd wake, std::size_t cap, int forward_fd)
    : read_end_(std::move(read_end)), wake_(std::move(wake)), cap_(cap), forward_fd_(forward_fd) {}

OutputTail::~OutputTail() = default;

std::shared_ptr<OutputTail> OutputTail::start(Fd read_end, std::size_t cap, int forward_fd) {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.fd < 0) return nullptr;
    std::shared_ptr<OutputTail> tail(new OutputTail(std::move(read_end), std::move(wake), cap, forward_fd));
    try {
        std::thread([tail] { tail->drain(); }).detach();
    } catch (...) {
        return nullptr;
    }
    return tail;
}

void OutputTail::keep(const char* data, std::size_t n) {
    if (n >= cap_) {
        tail_.assign(data + (n - cap_), cap_);
        return;
    }
    tail_.append(data, n);
    if (tail_.size() > cap_) tail_.erase(0, tail_.size() - cap_);
}

void OutputTail::drain() noexcept {
    // A copy to a closed standard error must fail with EPIPE here, never end the launcher.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::array<char, 16384> buf{};
    bool ended = false;
    while (!ended) {
        std::array<pollfd, 2> fds{pollfd{read_end_.fd, POLLIN, 0}, pollfd{wake_.fd, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ended = true;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t r = ::read(wake_.fd, &count, sizeof count);  // only emptied
        }
        std::uint64_t ask = 0;
        {
            std::lock_guard lock(mutex_);
            ask = asked_;
        }
        // Everything the pipe holds now is read before this pass answers the asks made before it began.
        while (!ended) {
            ssize_t n = ::read(read_end_.fd, buf.data(), buf.size());
            if (n > 0) {
                {
                    std::lock_guard lock(mutex_);
                    keep(buf.data(), static_cast<std::size_t>(n));
                }
                if (forward_fd_ >= 0) {
                    for (ssize_t done = 0; done < n;) {
                        ssize_t w = ::write(forward_fd_, buf.data() + done, static_cast<std::size_t>(n - done));
                        if (w < 0 && errno == EINTR) continue;
                        if (w <= 0) break;
                        done += w;
                    }
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            ended = true;  // every writer has closed the pipe, or it cannot be read at all
        }
        {
            std::lock_guard lock(mutex_);
            answered_ = std::max(answered_, ask);
            ended_ = ended;
        }
        passed_.notify_all();
    }
}

std::string OutputTail::settle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (ended_) return tail_;
    const std::uint64_t mine = ++asked_;
    lock.unlock();
    const std::uint64_t one = 1;
    // A full counter still wakes the worker, so a failed write costs nothing.
    [[maybe_unused]] ssize_t w = ::write(wake_.fd, &one, sizeof one);
    lock.lock();
    passed_.wait_for(lock, limit, [&] { return ended_ || answered_ >= mine; });
    return tail_;
}

std::string OutputTail::bytes() const {
    std::lock_guard lock(mutex_);
    return tail_;
}

bool OutputTail::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

}  // namespace util
