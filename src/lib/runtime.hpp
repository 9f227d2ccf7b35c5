// The async runtime: an unbounded worker pool and the main-loop queue answers come back through.
#pragma once

#include <functional>
#include <string_view>

namespace lib {

// Runs `job` on a pool thread. The pool has no fixed bound: `play` and `locate` hold a thread for hours.
void run_blocking(std::function<void()> job);

// Runs `job` on a pool thread once every job queued before it in `lane` has finished: the jobs of one lane run
// one at a time, in the order they were queued. Safe from any thread.
void run_in_order(std::string_view lane, std::function<void()> job);

// Runs `fn` on the thread that iterates the default GLib main context, in posting order.
// Safe from any thread; events and answers posted by one job keep their order.
void post_main(std::function<void()> fn);

// Ends the process with `status` once standard output and error are flushed, abandoning the jobs still on the
// pool (a gateway request, a game being watched): the exit-time teardown (the TLS library's cleanup, the
// destructors of static objects) would pull their state from under them while they run.
[[noreturn]] void end_process(int status);

}  // namespace lib
