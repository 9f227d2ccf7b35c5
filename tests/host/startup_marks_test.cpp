// The start-up milestones: silent unless the switch is exactly "1", each written once, naming nothing else.
#include "host/startup_marks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>

#include "support/temp_dir.hpp"

namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;

// What the calls in `body` wrote to standard error.
template <class F>
std::string stderr_of(const TempDir& tmp, F body) {
    const std::string file = (tmp / "stderr").string();
    // Each call reuses the same path, so O_TRUNC drops what the call before captured and every
    // result starts empty.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The duplicate keeps the real standard error reachable while descriptor 2 points at the file;
    // copying it back afterwards undoes the redirection.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Has to return normally, since the restore is a plain statement after it and not a
    // destructor's work.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return testing_support::read_file(tmp / "stderr");
}

TEST(StartupMarks, WrittenOnlyWhenAskedForAndOnce) {
    TempDir tmp;
    EnvGuard env;
    // Off first: a mark refused here must still be written once the switch is on.
    for (const std::optional<std::string>& off : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("0"), std::optional<std::string>("yes")}) {
        env.set("QV_STARTUP_MARKS", off);
        const std::string got = stderr_of(tmp, [] {
            // Run again after each change of the variable, and inside the capture, so that output
            // from the initialisation itself would fail the comparison too.
            host::startup_marks_init();
            host::startup_mark(host::StartupMark::MainLoop);
            host::startup_mark(host::StartupMark::FirstCommand);
            host::startup_mark(host::StartupMark::FirstGateway);
        });
        EXPECT_EQ(got, "") << "switch " << off.value_or("(unset)");
    }
    env.set("QV_STARTUP_MARKS", "1");
    const std::string got = stderr_of(tmp, [] {
        host::startup_marks_init();
        host::startup_mark(host::StartupMark::MainLoop);
        host::startup_mark(host::StartupMark::FirstCommand);
        host::startup_mark(host::StartupMark::FirstGateway);
        // Repeats in another order than the first three: six calls in all must still leave three
        // lines, in the order of the first calls.
        host::startup_mark(host::StartupMark::FirstCommand);
        host::startup_mark(host::StartupMark::FirstGateway);
        host::startup_mark(host::StartupMark::MainLoop);
    });
    // The whole text has to match, so a fourth line or a swapped pair fails; of the number, only
    // that it is digits is checked.
    EXPECT_TRUE(std::regex_match(got, std::regex("startup-mark main-loop [0-9]+\nstartup-mark first-command [0-9]+\n"
                                                 "startup-mark first-gateway [0-9]+\n")))
        << got;
}

}  // namespace
