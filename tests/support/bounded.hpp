// Runs a piece of a test in a child process with a time limit, so a call that would block forever fails instead.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace testing_support {

// Forks, runs `body` in the child and ends the child with its answer (0 to 255) as the exit status. Answers that
// status, or none when the child had not ended within `limit` (it is then killed) or died by a signal.
std::optional<int> run_bounded(std::chrono::milliseconds limit, const std::function<int()>& body);

}  // namespace testing_support
