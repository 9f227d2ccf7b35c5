// The dispatcher helper of the fake gateway's tests.
#include "fake_gateway.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include "app/recording_handle.hpp"

namespace testing_support {

// Dispatches one command, then drives the default GLib main context on the calling thread until
// the callback has stored the answer or the limit passes; iterations do not block, so the deadline
// is checked even when no event arrives.
lib::Answer run_command(const std::string& name, const util::Json& args, std::chrono::milliseconds limit) {
    app::RecordingHandle handle;
    GMainContext* ctx = g_main_context_default();
    lib::Answer out;
    bool done = false;
    lib::dispatch(name, args, handle, [&](lib::Answer a) {
        out = std::move(a);
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (g_main_context_iteration(ctx, FALSE) == 0) g_usleep(1000);
    }
    EXPECT_TRUE(done) << name << " never answered";
    return out;
}

}  // namespace testing_support
