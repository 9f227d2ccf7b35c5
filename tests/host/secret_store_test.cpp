// The token store against a secret service that holds its name on the private bus and never answers: every call
// ends at its own time limit, a lookup with no token and a change with the store's refusal, each call in flight on
// a timer of its own.
#include "host/secret_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "desktop.hpp"
#include "scenario.hpp"

namespace {

using hosttest::Desktop;
using hosttest::Session;

// A connection of its own that owns the secret service's name and drops every call made to it, unanswered.
class SilentSecrets {
public:
    SilentSecrets() {
        conn_ = hosttest::own_bus_connection();
        if (conn_ == nullptr) return;
        g_dbus_connection_add_filter(conn_, drop_calls, this, nullptr);
        owner_ = g_bus_own_name_on_connection(
            conn_, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection* /*conn*/, const gchar* /*name*/, gpointer self) noexcept {
                static_cast<SilentSecrets*>(self)->owned = true;
            },
            nullptr, this, nullptr);
    }
    ~SilentSecrets() {
        if (owner_ != 0) g_bus_unown_name(owner_);
        if (conn_ != nullptr) g_object_unref(conn_);
    }
    SilentSecrets(const SilentSecrets&) = delete;
    SilentSecrets& operator=(const SilentSecrets&) = delete;

    bool owned = false;
    // Calls dropped so far (counted on the connection's worker thread).
    std::atomic<int> dropped{0};

private:
    // Runs on the connection's worker thread: a call to this name is dropped, so its caller waits for good.
    static GDBusMessage* drop_calls(GDBusConnection* /*conn*/, GDBusMessage* message, gboolean incoming,
                                    gpointer self) noexcept {
        if (incoming == FALSE || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return message;
        }
        ++static_cast<SilentSecrets*>(self)->dropped;
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* conn_ = nullptr;
    guint owner_ = 0;
};

TEST(HostSecretStore, EveryCallEndsAtItsOwnLimitWhenTheStoreNeverAnswers) {
    Desktop desktop(640, 480, false);
    hosttest::expect_scenario_passes(desktop, "SilentSecretStore");
}

TEST(HostScenario, DISABLED_SilentSecretStore) {
    SilentSecrets secrets;
    ASSERT_TRUE(Session::spin_until([&] { return secrets.owned; }, 20000));
    struct Seen {
        bool done = false;
        gint64 after_ms = 0;
        std::string text;
    };
    const gint64 start = g_get_monotonic_time();
    auto note = [start](Seen& seen, std::string text) {
        seen = {true, (g_get_monotonic_time() - start) / 1000, std::move(text)};
    };
    Seen lookup;
    Seen store;
    Seen clear;
    host::token_lookup(
        [&](const std::optional<std::string>& token) { note(lookup, token ? "token " + *token : "none"); });
    host::token_store("tok-9d2b", [&](const util::Status& s) { note(store, s ? "stored" : s.error()); });
    // A call started a second into the others' time keeps its own limit.
    Session::spin_for(1000);
    const gint64 clear_start = (g_get_monotonic_time() - start) / 1000;
    host::token_clear([&](const util::Status& s) { note(clear, s ? "cleared" : s.error()); });
    ASSERT_TRUE(Session::spin_until([&] { return lookup.done && store.done && clear.done; }, 30000))
        << lookup.done << store.done << clear.done;

    EXPECT_EQ(lookup.text, "none");
    EXPECT_EQ(store.text, "the secret store did not answer");
    EXPECT_EQ(clear.text, "the secret store did not answer");
    EXPECT_GT(secrets.dropped.load(), 0) << "the calls never reached the silent store";
    // Not one ended before its 3 s were up.
    EXPECT_GE(lookup.after_ms, 3000);
    EXPECT_GE(store.after_ms, 3000);
    EXPECT_GE(clear.after_ms, clear_start + 3000) << "ended " << clear.after_ms - clear_start << " ms after its start";
}

}  // namespace
