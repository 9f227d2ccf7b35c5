// The real application handle without a display: what it refuses before any desktop service is asked, and the
// main-thread questions that must not hang their caller when the main loop does not run.
#include "host/host_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(HostHandle, RefusesAddressesBeforeTheDesktopSeesThem) {
    host::HostHandle handle({"test_host"});
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "qv://localhost/", "",
                            "mailto:team@example.org?attach=/etc/passwd"}) {
        auto opened = handle.open_url(url);
        ASSERT_FALSE(opened) << url;
        EXPECT_EQ(opened.error(), std::string("Not allowed to open url ") + url);
    }
}

// `ask` runs on a thread of its own; the answer, or none when it did not come within `limit`.
template <class T, class F>
std::optional<T> asked_from_a_thread(F ask, std::chrono::seconds limit) {
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    // Detached: a question that hangs must not hold this test's end as well.
    std::thread([answer, ask] { answer->set_value(ask()); }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Asked from a worker while nothing runs the main loop: the monitor question gives up after its five seconds.
TEST(HostHandle, MonitorQuestionGivesUpWhenTheMainLoopDoesNotAnswer) {
    host::HostHandle handle({"test_host"});
    const auto start = Clock::now();
    const auto got =
        asked_from_a_thread<bool>([&handle] { return handle.primary_monitor().has_value(); }, std::chrono::seconds(30));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_TRUE(got.has_value()) << "the question never ended";
    EXPECT_FALSE(*got);
    EXPECT_GE(waited, 5000);
}

// The folder chooser asked on the handle's own main thread answers none at once: waiting there would stop the loop
// that runs the chooser.
TEST(HostHandle, FolderChooserAskedOnTheMainThreadAnswersNone) {
    const auto got = asked_from_a_thread<bool>(
        [] {
            // Made on this thread, so this thread is its main thread.
            host::HostHandle handle({"test_host"});
            return handle.choose_folder().has_value();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value()) << "the chooser waited on its own main thread";
    EXPECT_FALSE(*got);
}

}  // namespace
