// The token store against secret services on the private bus: one that holds its name and never answers (every
// call ends at its own time limit), one that asks the player through a prompt first (the call waits for the
// prompt, and a dismissed prompt is a refusal), and the real keyring, which keeps exactly the token's bytes or is
// never asked.
#include "host/secret_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop.hpp"
#include "scenario.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"

namespace {

namespace fs = std::filesystem;
using hosttest::Desktop;
using hosttest::Session;

// Milliseconds since `start`, by the monotonic clock.
gint64 since_ms(gint64 start) { return (g_get_monotonic_time() - start) / 1000; }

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

// A Secret Service of its own on the private bus, on a thread of its own (so nothing the caller's thread does can
// hold up its answers): it opens plain sessions, and answers each item it is asked to create with a prompt that
// the "player" completes, or dismisses, after a delay; or, told to, never answers the creation at all.
class PromptingSecrets {
public:
    enum class Player { Accepts, Dismisses, NeverAnswered };
    struct Plan {
        Player player = Player::Accepts;
        int delay_ms = 0;
    };

    PromptingSecrets() : thread_([this] { run(); }) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return state_ != State::Starting; });
    }
    ~PromptingSecrets() {
        {
            std::lock_guard lock(mutex_);
            if (loop_ != nullptr) g_main_loop_quit(loop_);
        }
        thread_.join();
    }
    PromptingSecrets(const PromptingSecrets&) = delete;
    PromptingSecrets& operator=(const PromptingSecrets&) = delete;

    [[nodiscard]] bool owned() {
        std::lock_guard lock(mutex_);
        return state_ == State::Owned;
    }
    // How the next item creation goes.
    void plan(Plan p) {
        std::lock_guard lock(mutex_);
        plan_ = p;
    }
    // The methods called so far, in order ("CreateItem", "Prompt", "Dismiss", ...), and "Completed" where a prompt
    // ended.
    [[nodiscard]] std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void forget_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    enum class State { Starting, Owned, Failed };
    static constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
    <method name="SearchItems"><arg direction="in" type="a{ss}"/>
      <arg direction="out" type="ao"/><arg direction="out" type="ao"/></method>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem"><arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/>
      <arg direction="in" type="b"/><arg direction="out" type="o"/><arg direction="out" type="o"/></method>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg direction="in" type="s"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)xml";
    static constexpr const char* kPromptPath = "/org/freedesktop/secrets/prompt/p";
    static constexpr const char* kItemPath = "/org/freedesktop/secrets/collection/login/1";

    // A prompt shown and not yet completed.
    struct Prompt {
        PromptingSecrets* self;
        std::string path;
        Plan plan;
        GSource* timer = nullptr;  // on the service's own thread
        bool done = false;
    };

    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* conn = hosttest::own_bus_connection();
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        guint owner = 0;
        std::vector<guint> objects;
        if (conn != nullptr && info != nullptr) {
            conn_ = conn;
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            objects.push_back(g_dbus_connection_register_object(conn, "/org/freedesktop/secrets", info->interfaces[0],
                                                                &vtable, this, nullptr, nullptr));
            objects.push_back(g_dbus_connection_register_object(conn, "/org/freedesktop/secrets/aliases/default",
                                                                info->interfaces[1], &vtable, this, nullptr, nullptr));
            prompt_interface_ = info->interfaces[2];
            owner = g_bus_own_name_on_connection(
                conn, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection* /*c*/, const gchar* /*name*/, gpointer p) noexcept {
                    static_cast<PromptingSecrets*>(p)->set_state(State::Owned);
                },
                [](GDBusConnection* /*c*/, const gchar* /*name*/, gpointer p) noexcept {
                    static_cast<PromptingSecrets*>(p)->set_state(State::Failed);
                },
                this, nullptr);
        } else {
            set_state(State::Failed);
        }
        {
            std::lock_guard lock(mutex_);
            loop_ = g_main_loop_new(context, FALSE);
        }
        g_main_loop_run(loop_);
        if (owner != 0) g_bus_unown_name(owner);
        for (guint id : objects) g_dbus_connection_unregister_object(conn, id);
        for (const auto& p : prompts_) {
            if (p->timer != nullptr) {
                g_source_destroy(p->timer);
                g_source_unref(p->timer);
            }
        }
        prompts_.clear();
        if (info != nullptr) g_dbus_node_info_unref(info);
        if (conn != nullptr) g_object_unref(conn);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    void set_state(State s) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Starting || s == State::Failed) state_ = s;
        }
        cv_.notify_all();
    }

    void complete(Prompt* p, bool dismissed) {
        if (p->done) return;
        p->done = true;
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back("Completed");
        }
        GVariant* result = dismissed ? g_variant_new_string("") : g_variant_new_object_path(kItemPath);
        g_dbus_connection_emit_signal(conn_, nullptr, p->path.c_str(), "org.freedesktop.Secret.Prompt", "Completed",
                                      g_variant_new("(bv)", dismissed ? TRUE : FALSE, result), nullptr);
    }

    static void on_call(GDBusConnection* conn, const gchar* /*sender*/, const gchar* path, const gchar* /*iface*/,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer data) noexcept {
        auto* self = static_cast<PromptingSecrets*>(data);
        const std::string name = method;
        Plan plan;
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(name);
            plan = self->plan_;
        }
        if (name == "OpenSession") {
            const gchar* algorithm = nullptr;
            GVariant* input = nullptr;
            g_variant_get(params, "(&sv)", &algorithm, &input);
            const bool plain = std::string(algorithm) == "plain";
            g_variant_unref(input);
            if (!plain) {
                g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                           "only plain sessions here");
                return;
            }
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
        } else if (name == "SearchItems") {
            // Nothing stored here: an empty search.
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0), g_variant_new_objv(nullptr, 0)));
        } else if (name == "CreateItem") {
            if (plan.player == Player::NeverAnswered) {
                g_object_unref(call);  // never answered: the caller waits for good
                return;
            }
            self->prompts_.push_back(std::make_unique<Prompt>(
                Prompt{self, std::string(kPromptPath) + std::to_string(self->prompts_.size()), plan}));
            Prompt* p = self->prompts_.back().get();
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(conn, p->path.c_str(), self->prompt_interface_, &vtable, self, nullptr,
                                              nullptr);
            g_dbus_method_invocation_return_value(call, g_variant_new("(oo)", "/", p->path.c_str()));
        } else if (name == "Prompt" || name == "Dismiss") {
            Prompt* p = nullptr;
            for (const auto& q : self->prompts_) {
                if (q->path == path) p = q.get();
            }
            g_dbus_method_invocation_return_value(call, nullptr);
            if (p == nullptr) return;
            if (name == "Dismiss") {
                self->complete(p, true);
            } else if (p->timer == nullptr) {
                p->timer = g_timeout_source_new(static_cast<guint>(p->plan.delay_ms));
                g_source_set_callback(
                    p->timer,
                    [](gpointer q) noexcept -> gboolean {
                        auto* pr = static_cast<Prompt*>(q);
                        pr->self->complete(pr, pr->plan.player == Player::Dismisses);
                        return G_SOURCE_REMOVE;
                    },
                    p, nullptr);
                g_source_attach(p->timer, g_main_context_get_thread_default());
            }
        } else {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::Starting;
    Plan plan_;
    std::vector<std::string> calls_;
    GMainLoop* loop_ = nullptr;
    // Used on the service's own thread only.
    GDBusConnection* conn_ = nullptr;
    GDBusInterfaceInfo* prompt_interface_ = nullptr;
    std::vector<std::unique_ptr<Prompt>> prompts_;
    std::thread thread_;  // last: started once everything above exists
};

TEST(HostSecretStore, WaitsForTheDesktopsPromptAndTellsADismissalFromAStoreThatNeverAnswers) {
    Desktop desktop(640, 480, false);
    hosttest::expect_scenario_passes(desktop, "PromptingSecretStore");
}

TEST(HostScenario, DISABLED_PromptingSecretStore) {
    PromptingSecrets secrets;
    ASSERT_TRUE(secrets.owned()) << "the fake secret service did not take its name";
    using Player = PromptingSecrets::Player;
    struct Case {
        const char* name;
        PromptingSecrets::Plan plan;
        std::string outcome;
        // When the answer may come, in milliseconds after the call.
        gint64 earliest_ms;
        gint64 latest_ms;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        // The player takes longer to type the keyring's password than the store's answer is given: the call waits
        // for the prompt, which is never taken away from them.
        {"a prompt answered after 4.5 s",
         {Player::Accepts, 4500},
         "stored",
         4500,
         20000,
         {"OpenSession", "OpenSession", "CreateItem", "Prompt", "Completed"}},
        // The player closes the prompt: nothing was stored, and the page must hear so.
        {"a prompt dismissed",
         {Player::Dismisses, 300},
         host::kSecretDismissedText,
         300,
         3000,
         {"OpenSession", "OpenSession", "CreateItem", "Prompt", "Completed"}},
        // A store that answered once and then hangs is still given only seconds.
        {"a creation never answered",
         {Player::NeverAnswered, 0},
         host::kSecretSilentText,
         host::kSecretTimeoutMs,
         host::kSecretTimeoutMs + 1500,
         {"OpenSession", "OpenSession", "CreateItem"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secrets.plan(c.plan);
        secrets.forget_calls();
        bool done = false;
        std::string outcome;
        gint64 after_ms = 0;
        const gint64 start = g_get_monotonic_time();
        host::token_store("tok-5e0c", [&](const util::Status& s) {
            done = true;
            outcome = s ? "stored" : s.error();
            after_ms = since_ms(start);
        });
        ASSERT_TRUE(Session::spin_until([&] { return done; }, 30000)) << "no answer";
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_GE(after_ms, c.earliest_ms);
        EXPECT_LE(after_ms, c.latest_ms);
        // Let a late dismissal show in the calls, if one came.
        Session::spin_for(300);
        EXPECT_EQ(secrets.calls(), c.calls);
    }

    // Signed in and out again while the sign-in's token waits on the prompt: the clear reaches the store only after
    // the token went in, so the store is left empty, as the player asked.
    secrets.plan({Player::Accepts, 1500});
    secrets.forget_calls();
    std::vector<std::string> answers;
    host::token_store("tok-7a41", [&](const util::Status& s) { answers.push_back(s ? "stored" : s.error()); });
    host::token_clear([&](const util::Status& s) { answers.push_back(s ? "cleared" : s.error()); });
    ASSERT_TRUE(Session::spin_until([&] { return answers.size() == 2; }, 30000)) << answers.size();
    EXPECT_EQ(answers, (std::vector<std::string>{"stored", "cleared"}));
    EXPECT_EQ(secrets.calls(), (std::vector<std::string>{"OpenSession", "OpenSession", "CreateItem", "Prompt",
                                                         "Completed", "OpenSession", "OpenSession", "SearchItems"}));
}

// The real keyring: a token is kept byte for byte or not at all. A token cut short at its first NUL would be a
// different token at the next start, and the player signed out without a word.
TEST(HostSecretStore, KeepsTheTokenWholeOrRefusesItAndThePageSaysSo) {
    Desktop desktop(1920, 1080, true);
    hosttest::expect_scenario_passes(desktop, "TokenKeptWhole");
}

TEST(HostScenario, DISABLED_TokenKeptWhole) {
    struct Seen {
        bool done = false;
        std::string text;
    };
    auto store = [](const std::string& token) {
        Seen seen;
        host::token_store(token, [&](const util::Status& s) { seen = {true, s ? "stored" : s.error()}; });
        EXPECT_TRUE(Session::spin_until([&] { return seen.done; }, 20000)) << "no answer";
        return seen.text;
    };
    auto lookup = [] {
        Seen seen;
        host::token_lookup([&](const std::optional<std::string>& t) { seen = {true, t ? "token " + *t : "none"}; });
        EXPECT_TRUE(Session::spin_until([&] { return seen.done; }, 20000)) << "no answer";
        return seen.text;
    };

    ASSERT_EQ(store("tok-first"), "stored");
    struct Case {
        const char* name;
        std::string token;
        std::string outcome;
        std::string kept;
    };
    const std::string other = "t\u00F6k-\u2713-2";
    const std::vector<Case> cases = {
        {"a NUL inside", std::string("tok-\0cut", 8), host::kTokenNulText, "token tok-first"},
        {"a NUL at the start", std::string("\0tok", 4), host::kTokenNulText, "token tok-first"},
        {"bytes that are no UTF-8", "tok-\xFF\xFE", host::kTokenNotTextText, "token tok-first"},
        {"a lone continuation byte", "tok-\x80", host::kTokenNotTextText, "token tok-first"},
        // Text beyond ASCII is kept as it is, every byte of it.
        {"UTF-8 text", other, "stored", "token " + other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store(c.token), c.outcome);
        EXPECT_EQ(lookup(), c.kept);
    }

    // The page: the gateway hands out a token with a NUL in it; the store refuses it, and the player is told that
    // this sign-in will not be remembered.
    testing_support::FakeHttpServer gw;
    hosttest::route_signed_in(gw, std::string("tok-\0page", 9));
    const fs::path dir = hosttest::scenario_dir();
    ASSERT_FALSE(dir.empty());
    hosttest::TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(dir));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(hosttest::collect_errors_until_started(s, 20000));
    auto typed = s.js(R"(
        (await import('/js/state.js')).SAVE.onboarded = {Deyro: 1};
        window.__notices = [];
        const line = document.getElementById('toast');
        new MutationObserver(() => window.__notices.push(line.textContent))
            .observe(line, {childList: true, characterData: true, subtree: true});
        const set = (id, v) => { const f = document.getElementById(id); f.value = v;
                                 f.dispatchEvent(new Event('input', {bubbles: true})); };
        set('liUser', 'deyro'); set('liPass', 'pw'); set('liServer', ')" +
                      gw.host() + R"(');
        document.getElementById('liGo').click();
        return 1;)");
    ASSERT_TRUE(typed.ok) << typed.text;
    const std::string refused =
        "Signed in for now \u2014 this sign-in won\u2019t be remembered: the desktop\u2019s secret store refused it.";
    util::Json notices;
    const bool told = Session::spin_until(
        [&] {
            notices = s.js("return window.__notices;").json();
            return std::find(notices.begin(), notices.end(), util::Json(refused)) != notices.end();
        },
        20000);
    EXPECT_TRUE(told) << notices;
    // Signed in for this run all the same.
    EXPECT_EQ(s.js("return document.getElementById('login').classList.contains('hide');").json(), true);
    EXPECT_EQ(lookup(), "token " + other);
    const std::string log = testing_support::read_file(*util::app_home() / "launcher.log");
    EXPECT_NE(log.find(std::string("token: store failed error=") + host::kTokenNulText + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("tok-"), std::string::npos) << log;
    EXPECT_EQ(s.js("return window.__errs;").json(), util::Json::array());
}

// Signing in on a desktop whose keyring asks for its password first: the window waits with the prompt, and the
// player, who typed it in four and a half seconds, is not told that the sign-in won't be remembered.
TEST(HostSecretStore, SigningInWaitsForTheKeyringsPrompt) {
    Desktop desktop(1920, 1080, false);
    hosttest::expect_scenario_passes(desktop, "PromptedSignIn");
}

TEST(HostScenario, DISABLED_PromptedSignIn) {
    PromptingSecrets secrets;
    ASSERT_TRUE(secrets.owned()) << "the fake secret service did not take its name";
    secrets.plan({PromptingSecrets::Player::Accepts, 4500});
    testing_support::FakeHttpServer gw;
    hosttest::route_signed_in(gw, "tok-prompted");
    const fs::path dir = hosttest::scenario_dir();
    ASSERT_FALSE(dir.empty());
    hosttest::TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(dir));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(hosttest::collect_errors_until_started(s, 20000));
    secrets.forget_calls();
    auto typed = s.js(R"(
        (await import('/js/state.js')).SAVE.onboarded = {Deyro: 1};
        window.__notices = [];
        const line = document.getElementById('toast');
        new MutationObserver(() => window.__notices.push(line.textContent))
            .observe(line, {childList: true, characterData: true, subtree: true});
        const set = (id, v) => { const f = document.getElementById(id); f.value = v;
                                 f.dispatchEvent(new Event('input', {bubbles: true})); };
        set('liUser', 'deyro'); set('liPass', 'pw'); set('liServer', ')" +
                      gw.host() + R"(');
        document.getElementById('liGo').click();
        return 1;)");
    ASSERT_TRUE(typed.ok) << typed.text;
    auto completed = [&] {
        const auto calls = secrets.calls();
        return std::find(calls.begin(), calls.end(), "Completed") != calls.end();
    };
    ASSERT_TRUE(Session::spin_until(completed, 20000)) << "the prompt never ended";
    // Time for a refusal to show, had there been one.
    Session::spin_for(1500);
    const util::Json notices = s.js("return window.__notices;").json();
    for (const auto& n : notices) {
        EXPECT_EQ(n.get<std::string>().find("won\u2019t be remembered"), std::string::npos) << notices;
    }
    EXPECT_EQ(secrets.calls(),
              (std::vector<std::string>{"OpenSession", "OpenSession", "CreateItem", "Prompt", "Completed"}));
    // Signed in with the session's token, which the store now holds for the next start.
    EXPECT_EQ(s.js("return (await import('/js/state.js')).SAVE.session.token;").json(), "tok-prompted");
    const fs::path log_file = *util::app_home() / "launcher.log";
    const std::string log = fs::exists(log_file) ? testing_support::read_file(log_file) : std::string();
    EXPECT_EQ(log.find("token: store failed"), std::string::npos) << log;
    EXPECT_EQ(s.js("return window.__errs;").json(), util::Json::array());
}

}  // namespace
