// libsecret calls, only the asynchronous ones: a locked keyring can prompt, and a service that owns its name but
// never answers blocks the synchronous calls for most of a minute. Each call opens a service object of its own,
// of a type that sees the desktop's prompts come and go, so the call's time limit is short while the store has yet
// to answer and long while the player is being asked.
#include "host/secret_store.hpp"

#include <libsecret/secret.h>

#include <deque>
#include <memory>
#include <utility>

#include "host/gobject.hpp"

namespace host {

namespace {

constexpr const char* kEntryAttr = "entry";
constexpr const char* kEntryValue = "session";
constexpr const char* kLabel = "Quellmoor Vantor session";
constexpr const char* kContentType = "text/plain";
constexpr const char* kCallKey = "qv-secret-call";

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.quellmoorvantor.launcher.Session",
        SECRET_SCHEMA_NONE,
        {{kEntryAttr, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &s;
}

enum class Op { Lookup, Store, Clear };

// The call in progress has its answer: the next one waiting may start.
void settled();

// One call in flight, from opening the service to libsecret's last callback. The caller's callback fires once,
// at the outcome or at the time limit, whichever comes first; the call itself lives on until libsecret lets go
// of it (a cancelled prompt still waits for the service to confirm its dismissal).
struct Call {
    Op op = Op::Lookup;
    std::string token;
    std::function<void(std::optional<std::string>)> found;
    std::function<void(util::Status)> changed;

    GPtr<GCancellable> cancel = GPtr<GCancellable>::adopt(g_cancellable_new());
    GPtr<SecretService> service;
    guint timer = 0;
    GPtr<GDBusConnection> bus;
    guint prompt_watch = 0;
    bool answered = false;
    bool prompting = false;
    bool dismissed = false;

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    Call(Call&&) = delete;
    Call& operator=(Call&&) = delete;
    ~Call() {
        if (timer != 0) g_source_remove(timer);
        if (prompt_watch != 0) g_dbus_connection_signal_unsubscribe(bus.get(), prompt_watch);
        if (service) g_object_set_data(G_OBJECT(service.get()), kCallKey, nullptr);
        // The token's bytes do not outlive the call in freed memory.
        for (char& c : token) c = '\0';
    }

    void answer_found(std::optional<std::string> value) noexcept {
        if (answered) return;
        answered = true;
        try {
            if (found) found(std::move(value));
        } catch (...) {
            // The answer goes to the page; a failure to deliver it must not unwind into GLib.
        }
        settled();
    }
    void answer_changed(util::Status status) noexcept {
        if (answered) return;
        answered = true;
        try {
            if (changed) changed(std::move(status));
        } catch (...) {
        }
        settled();
    }
    void answer_failure(const std::string& why) noexcept {
        if (op == Op::Lookup) {
            answer_found(std::nullopt);
        } else {
            try {
                answer_changed(util::fail(why));
            } catch (...) {
                answer_changed(util::fail(""));
            }
        }
    }

    // (Re)starts the time limit: the short one until the store answers, the long one while a prompt is shown.
    void arm(unsigned ms) {
        if (timer != 0) g_source_remove(timer);
        timer = g_timeout_add(
            ms,
            [](gpointer p) noexcept -> gboolean {
                auto* c = static_cast<Call*>(p);
                c->timer = 0;
                c->answer_failure(c->prompting ? kSecretPromptUnansweredText : kSecretSilentText);
                // Cancelling a prompt dismisses it on the desktop, so nothing is left asking the player.
                g_cancellable_cancel(c->cancel.get());
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

Call* call_of(SecretService* service) { return static_cast<Call*>(g_object_get_data(G_OBJECT(service), kCallKey)); }

// The service type's own prompt handling, which does the prompting.
using PromptAsync = void (*)(SecretService*, SecretPrompt*, const GVariantType*, GCancellable*, GAsyncReadyCallback,
                             gpointer);
using PromptFinish = GVariant* (*)(SecretService*, GAsyncResult*, GError**);
PromptAsync g_parent_prompt_async = nullptr;
PromptFinish g_parent_prompt_finish = nullptr;

// The prompt's own word that it is over. libsecret is not relied on for it: when a dismissed prompt's result is
// not of the type it expects, it never finishes the call at all (libsecret 0.20), which would leave the page
// waiting for the whole prompt time after the player had said no.
void on_prompt_completed(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                         const gchar* /*iface*/, const gchar* /*signal*/, GVariant* params, gpointer p) noexcept {
    auto* c = static_cast<Call*>(p);
    if (c->answered || !c->prompting) return;
    gboolean dismissed = TRUE;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)")) != FALSE) {
        g_variant_get_child(params, 0, "b", &dismissed);
    }
    c->prompting = false;
    if (dismissed != FALSE) {
        c->dismissed = true;
        // The prompt is over on the desktop already: nothing is left to cancel there.
        c->answer_failure(kSecretDismissedText);
        return;
    }
    c->arm(kSecretTimeoutMs);
}

// The store answered with a prompt: from here on the player is being asked, and the call waits for them.
void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* type, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer data) noexcept {
    if (Call* c = call_of(self); c != nullptr && !c->answered) {
        c->prompting = true;
        c->arm(kSecretPromptTimeoutMs);
        auto* proxy = G_DBUS_PROXY(prompt);
        if (c->prompt_watch == 0) {
            c->bus = GPtr<GDBusConnection>::share(g_dbus_proxy_get_connection(proxy));
            const GText owner(g_dbus_proxy_get_name_owner(proxy));
            c->prompt_watch =
                g_dbus_connection_signal_subscribe(c->bus.get(), owner.get(), "org.freedesktop.Secret.Prompt",
                                                   "Completed", g_dbus_proxy_get_object_path(proxy), nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, c, nullptr);
        }
    }
    g_parent_prompt_async(self, prompt, type, cancellable, callback, data);
}

// The prompt is over. A prompt the player dismissed ends without a result and without an error, which libsecret
// then reports as a store or clear that went through; the call remembers it and says what happened.
GVariant* prompt_finish(SecretService* self, GAsyncResult* result, GError** error) noexcept {
    GError* local = nullptr;
    GVariant* value = g_parent_prompt_finish(self, result, &local);
    if (Call* c = call_of(self); c != nullptr && !c->answered) {
        c->prompting = false;
        if (value == nullptr && local == nullptr) c->dismissed = true;
        c->arm(kSecretTimeoutMs);
        if (c->prompt_watch != 0) g_dbus_connection_signal_unsubscribe(c->bus.get(), c->prompt_watch);
        c->prompt_watch = 0;
    }
    if (local != nullptr) g_propagate_error(error, local);
    return value;
}

GType prompt_aware_service_type() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "QvPromptAwareSecretService", sizeof(SecretServiceClass),
        [](gpointer klass, gpointer /*data*/) noexcept {
            auto* k = static_cast<SecretServiceClass*>(klass);
            g_parent_prompt_async = k->prompt_async;
            g_parent_prompt_finish = k->prompt_finish;
            k->prompt_async = prompt_async;
            k->prompt_finish = prompt_finish;
        },
        sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

std::string error_text(const GError* err) {
    if (err == nullptr) return "secret store failed";
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) != FALSE) return kSecretSilentText;
    return err->message;
}

using Attributes = Owned<GHashTable, g_hash_table_unref>;

Attributes entry_attributes() {
    return Attributes(secret_attributes_build(schema(), kEntryAttr, kEntryValue, nullptr));
}

void on_looked_up(GObject* /*src*/, GAsyncResult* res, gpointer p) noexcept {
    std::unique_ptr<Call> c(static_cast<Call*>(p));
    Error err;
    const Owned<SecretValue, secret_value_unref> value(secret_service_lookup_finish(c->service.get(), res, err.out()));
    // A locked keyring that stays locked answers no value and no error: the same as no token.
    std::optional<std::string> token;
    if (value) {
        gsize size = 0;
        const gchar* bytes = secret_value_get(value.get(), &size);
        std::string_view found(bytes != nullptr ? bytes : "", bytes != nullptr ? size : 0);
        // Only a token the page could have stored comes back; anything else is no token.
        if (!found.empty() && !token_unkeepable(found)) token = std::string(found);
    }
    c->answer_found(std::move(token));
}

void on_changed(Call* raw, gboolean ok, const Error& err) noexcept {
    std::unique_ptr<Call> c(raw);
    if (ok == FALSE) {
        c->answer_failure(error_text(err.get()));
    } else if (c->dismissed) {
        c->answer_failure(kSecretDismissedText);
    } else {
        c->answer_changed(util::ok());
    }
}

void on_stored(GObject* /*src*/, GAsyncResult* res, gpointer p) noexcept {
    auto* c = static_cast<Call*>(p);
    Error err;
    const gboolean ok = secret_service_store_finish(c->service.get(), res, err.out());
    on_changed(c, ok, err);
}

void on_cleared(GObject* /*src*/, GAsyncResult* res, gpointer p) noexcept {
    auto* c = static_cast<Call*>(p);
    Error err;
    secret_service_clear_finish(c->service.get(), res, err.out());
    // Nothing to clear is not a failure.
    on_changed(c, err ? FALSE : TRUE, err);
}

void on_opened(GObject* /*src*/, GAsyncResult* res, gpointer p) noexcept {
    std::unique_ptr<Call> c(static_cast<Call*>(p));
    Error err;
    c->service = GPtr<SecretService>::adopt(secret_service_open_finish(res, err.out()));
    if (!c->service) {
        c->answer_failure(error_text(err.get()));
        return;
    }
    if (c->answered) return;  // at its time limit already
    g_object_set_data(G_OBJECT(c->service.get()), kCallKey, c.get());
    const Attributes attrs = entry_attributes();
    switch (c->op) {
        case Op::Lookup:
            secret_service_lookup(c->service.get(), schema(), attrs.get(), c->cancel.get(), on_looked_up, c.get());
            break;
        case Op::Store: {
            // With its length: the store keeps exactly the token's bytes.
            const Owned<SecretValue, secret_value_unref> value(
                secret_value_new(c->token.data(), static_cast<gssize>(c->token.size()), kContentType));
            secret_service_store(c->service.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, kLabel,
                                 value.get(), c->cancel.get(), on_stored, c.get());
            break;
        }
        case Op::Clear:
            secret_service_clear(c->service.get(), schema(), attrs.get(), c->cancel.get(), on_cleared, c.get());
            break;
    }
    (void)c.release();  // libsecret's callback owns it now
}

// Calls run one at a time, in the order they came: a sign-out while the sign-in's token still waits on the
// desktop's prompt must clear the store after that token went in, never before it. A call that reached its time
// limit lets the next one start, whatever the store still does with it.
std::deque<std::unique_ptr<Call>> g_waiting;
bool g_running = false;

void start_next() {
    if (g_running || g_waiting.empty()) return;
    g_running = true;
    Call* c = g_waiting.front().release();
    g_waiting.pop_front();
    c->arm(kSecretTimeoutMs);
    secret_service_open(prompt_aware_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, c->cancel.get(), on_opened,
                        c);
}

void settled() {
    g_running = false;
    // From the main loop, not from inside the callback of the call that just ended.
    g_idle_add(
        [](gpointer /*data*/) noexcept -> gboolean {
            try {
                start_next();
            } catch (...) {
                // Out of memory queueing a call: the calls still waiting start with the next one.
            }
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

void start(std::unique_ptr<Call> call) {
    g_waiting.push_back(std::move(call));
    start_next();
}

}  // namespace

std::optional<std::string> token_unkeepable(std::string_view token) {
    if (token.find('\0') != std::string_view::npos) return std::string(kTokenNulText);
    if (g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr) == FALSE) {
        return std::string(kTokenNotTextText);
    }
    return std::nullopt;
}

void token_lookup(std::function<void(std::optional<std::string>)> done) {
    auto call = std::make_unique<Call>();
    call->op = Op::Lookup;
    call->found = std::move(done);
    start(std::move(call));
}

void token_store(const std::string& token, std::function<void(util::Status)> done) {
    if (auto why = token_unkeepable(token)) {
        // Refused before the store sees it: a token cut short at its first NUL would sign the player out at the
        // next start without a word. Answered from the main loop, as every other outcome is.
        auto* pending = new std::pair<std::function<void(util::Status)>, std::string>(std::move(done), *why);
        g_idle_add(
            [](gpointer p) noexcept -> gboolean {
                std::unique_ptr<std::pair<std::function<void(util::Status)>, std::string>> r(
                    static_cast<std::pair<std::function<void(util::Status)>, std::string>*>(p));
                try {
                    r->first(util::fail(r->second));
                } catch (...) {
                }
                return G_SOURCE_REMOVE;
            },
            pending);
        return;
    }
    auto call = std::make_unique<Call>();
    call->op = Op::Store;
    call->token = token;
    call->changed = std::move(done);
    start(std::move(call));
}

void token_clear(std::function<void(util::Status)> done) {
    auto call = std::make_unique<Call>();
    call->op = Op::Clear;
    call->changed = std::move(done);
    start(std::move(call));
}

}  // namespace host
