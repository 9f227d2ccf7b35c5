// A texture name swapped, while it is asked for, between a file inside the folder, a link to a file outside it and
// a FIFO; and a writer that releases whoever waits on that FIFO, so that an open which waits for its other end ends
// after a short time instead of holding the test.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/fd.hpp"

namespace hosttest {

class Swapper {
public:
    // What a served answer holds for each of the three.
    static constexpr const char* kInside = "inside";
    static constexpr const char* kOutside = "outside";
    static constexpr const char* kFifo = "FIFO";

    // `name` in the open folder `folder`; the outside file and the kept FIFO are made beside `folder`.
    Swapper(const std::filesystem::path& folder, const std::string& name)
        : target_(folder / name),
          next_(folder / ".next"),
          outside_(folder.parent_path() / "outside.png"),
          fifo_(folder.parent_path() / "kept.fifo") {
        testing_support::write_file(target_, kInside);
        testing_support::write_file(outside_, kOutside);
        ok_ = ::mkfifo(fifo_.c_str(), 0600) == 0;
        swapper_ = std::thread([this] { swap(); });
        writer_ = std::thread([this] { release(); });
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    ~Swapper() { stop(); }

    void stop() {
        stop_ = true;
        if (swapper_.joinable()) swapper_.join();
        if (writer_.joinable()) writer_.join();
    }
    [[nodiscard]] bool made() const { return ok_; }
    // How often a reader was found waiting on the FIFO and given a writer.
    [[nodiscard]] int released() const { return released_.load(); }

private:
    // Bounded: it stops when asked or after its own number of rounds.
    void swap() {
        for (int i = 0; !stop_.load() && i < 2'000'000; ++i) {
            std::error_code ec;
            std::filesystem::remove(next_, ec);  // a link itself, never its target
            // The file between each of the others: what a check passes turns into a link or a FIFO by the open.
            switch (i % 4) {
                case 1:
                    std::filesystem::create_symlink(outside_, next_, ec);
                    break;
                case 3:
                    std::filesystem::create_hard_link(fifo_, next_, ec);
                    break;
                default:
                    testing_support::write_file(next_, kInside);
                    break;
            }
            std::filesystem::rename(next_, target_, ec);
        }
    }

    // Opening the FIFO for writing without blocking succeeds only while someone has it open for reading: an open
    // that waits for a writer, or, for an instant, one that opened it without waiting and is about to refuse it.
    // Either way the few bytes written go to nobody or to the waiting reader, which then serves them.
    void release() {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // a reader gone in between fails the write, no more
        while (!stop_.load()) {
            util::Fd w(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (w.fd >= 0 && ::write(w.fd, kFifo, 4) == 4) ++released_;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::filesystem::path target_;
    std::filesystem::path next_;
    std::filesystem::path outside_;
    std::filesystem::path fifo_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> released_{0};
    std::thread swapper_;
    std::thread writer_;
};

}  // namespace hosttest
