// libsecret calls, only the asynchronous ones: a locked keyring can prompt, and a service that owns its name but
// never answers blocks the synchronous calls for most of a minute. Each call gets its own cancel timeout.
#include "host/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "host/gobject.hpp"

namespace host {

namespace {

constexpr const char* kEntryAttr = "entry";
constexpr const char* kEntryValue = "session";
constexpr const char* kLabel = "Quellmoor Vantor session";
constexpr const char* kTimedOut = "the secret store did not answer";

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

// One call in flight: the cancel timer and the callback, which fires once, whichever comes first.
template <class Done>
struct Call {
    GPtr<GCancellable> cancel = GPtr<GCancellable>::adopt(g_cancellable_new());
    guint timer = 0;
    Done done;
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        if (timer != 0) g_source_remove(timer);
    }
};

template <class C>
C* start(C* call) {
    call->timer = g_timeout_add(
        kSecretTimeoutMs,
        [](gpointer p) noexcept -> gboolean {
            auto* c = static_cast<C*>(p);
            c->timer = 0;
            g_cancellable_cancel(c->cancel.get());
            return G_SOURCE_REMOVE;
        },
        call);
    return call;
}

using LookupCall = Call<std::function<void(std::optional<std::string>)>>;
using StatusCall = Call<std::function<void(util::Status)>>;

std::string error_text(const GError* err) {
    if (err == nullptr) return "secret store failed";
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) != FALSE) return kTimedOut;
    return err->message;
}

void finish_status(StatusCall* raw, gboolean ok, const Error& err) {
    std::unique_ptr<StatusCall> call(raw);
    util::Status status = ok != FALSE ? util::ok() : util::Status(util::fail(error_text(err.get())));
    try {
        call->done(std::move(status));
    } catch (...) {
        // The answer goes to the page; a failure to deliver it must not unwind into GLib.
    }
}

}  // namespace

void token_lookup(std::function<void(std::optional<std::string>)> done) {
    auto* call = start(new LookupCall{});
    call->done = std::move(done);
    secret_password_lookup(
        schema(), call->cancel.get(),
        [](GObject* /*src*/, GAsyncResult* res, gpointer p) noexcept {
            std::unique_ptr<LookupCall> c(static_cast<LookupCall*>(p));
            Error err;
            // The secret's memory is wiped when it is freed.
            const Owned<gchar, secret_password_free> secret(secret_password_lookup_finish(res, err.out()));
            // A locked keyring answers NULL without an error: the same as no token.
            std::optional<std::string> token;
            if (secret && *secret != '\0') token = secret.get();
            try {
                c->done(std::move(token));
            } catch (...) {
            }
        },
        call, kEntryAttr, kEntryValue, nullptr);
}

void token_store(const std::string& token, std::function<void(util::Status)> done) {
    auto* call = start(new StatusCall{});
    call->done = std::move(done);
    secret_password_store(
        schema(), SECRET_COLLECTION_DEFAULT, kLabel, token.c_str(), call->cancel.get(),
        [](GObject* /*src*/, GAsyncResult* res, gpointer p) noexcept {
            Error err;
            const gboolean ok = secret_password_store_finish(res, err.out());
            finish_status(static_cast<StatusCall*>(p), ok, err);
        },
        call, kEntryAttr, kEntryValue, nullptr);
}

void token_clear(std::function<void(util::Status)> done) {
    auto* call = start(new StatusCall{});
    call->done = std::move(done);
    secret_password_clear(
        schema(), call->cancel.get(),
        [](GObject* /*src*/, GAsyncResult* res, gpointer p) noexcept {
            Error err;
            secret_password_clear_finish(res, err.out());
            // Nothing to clear is not a failure.
            finish_status(static_cast<StatusCall*>(p), err ? FALSE : TRUE, err);
        },
        call, kEntryAttr, kEntryValue, nullptr);
}

}  // namespace host
