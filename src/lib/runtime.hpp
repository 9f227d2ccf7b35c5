// The async runtime: an unbounded worker pool and the main-loop queue answers come back through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace lib {

// What runs instead of a job that got no thread, with the system's reason; on the thread that queued the job.
using Refused = std::function<void(const std::string& why)>;

// Runs `job` on a pool thread. The pool has no fixed bound: `play` and `locate` hold a thread for hours. When no
// thread can be started for it (the system's limit of threads or processes is reached), `refused` runs instead:
// exactly one of the two runs, never both.
void run_blocking(std::function<void()> job, const Refused& refused);

// Runs `job` on a pool thread once every job queued before it in `lane` has finished: the jobs of one lane run
// one at a time, in the order they were queued. When the lane's thread cannot be started, every job waiting in
// the lane is refused, in order. Safe from any thread.
void run_in_order(std::string_view lane, std::function<void()> job, Refused refused);

// Runs `fn` on the thread that iterates the default GLib main context, in posting order.
// Safe from any thread; events and answers posted by one job keep their order.
void post_main(std::function<void()> fn);

// Ends the process with `status` once standard output and error are flushed, abandoning the jobs still on the
// pool (a gateway request, a game being watched): the exit-time teardown (the TLS library's cleanup, the
// destructors of static objects) would pull their state from under them while they run.
[[noreturn]] void end_process(int status);

}  // namespace lib
