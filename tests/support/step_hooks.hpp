// One-shot actions run inside system calls of this test program, so that a test can act at an exact point between
// two steps of the code under test (another program sweeping, a folder swapped). Each action runs once, on the
// thread that makes the call, before the call itself; an action may make the same calls without setting itself off.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// Before the next exclusive flock of a descriptor open for writing only (a writer locking its temporary file).
void before_writer_lock(std::function<void()> action);
// Before the next non-blocking exclusive flock of a descriptor open for reading (a sweep trying the lock of a
// file it found).
void before_try_lock(std::function<void()> action);
// Before the next rename whose old name ends in `suffix`.
void before_rename(std::string suffix, std::function<void()> action);
// Before the next opening of a folder whose last component is `name` (openat with O_DIRECTORY, or opendir).
void before_open_dir(std::string name, std::function<void()> action);
// Whether an action is still waiting for its call: a test checks that its point was reached.
bool step_pending();
// Drops every action not yet run.
void clear_steps();

}  // namespace testing_support
