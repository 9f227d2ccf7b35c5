// os_notify: the command, and the D-Bus delivery the window host uses for it.
#include "gw/notify.hpp"

#include <gio/gio.h>

#include <memory>

#include "gw/gw.hpp"

namespace gw {

namespace {

// Shows a desktop notification through a chain of asynchronous calls: desktop_notify asks for the
// session bus, on_bus queries the service's capabilities, on_capabilities sends the notification,
// and on_notified collects the answer. One heap-allocated Pending travels along as the callback
// data. Each step that receives it takes ownership first, so an early return frees it, and gives
// it up only when the next call is started.
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A service that owns its name but never answers must not keep requests around for long.
constexpr int kCallTimeoutMs = 5000;

// What one notification carries between callbacks. It owns the bus reference once on_bus has
// stored it.
struct Pending {
    std::string title;
    std::string body;
    GDBusConnection* bus = nullptr;
    ~Pending() {
        if (bus != nullptr) g_object_unref(bus);
    }
};

// Expects the reply tuple "(as)"; child 0 is its string array. The call names that reply type, so
// GDBus turns any other shape into an error before this runs.
bool has_body_markup(GVariant* caps_reply) {
    GVariant* caps = g_variant_get_child_value(caps_reply, 0);
    bool markup = false;
    const gsize n = g_variant_n_children(caps);
    for (gsize i = 0; i < n && !markup; ++i) {
        const char* cap = nullptr;
        // "&s" borrows the string instead of copying it, so it is compared before caps is
        // released.
        g_variant_get_child(caps, i, "&s", &cap);
        markup = cap != nullptr && std::string_view(cap) == "body-markup";
    }
    g_variant_unref(caps);
    return markup;
}

void on_notified(GObject* source, GAsyncResult* res, gpointer /*data*/) noexcept {
    GError* err = nullptr;
    // Finishing the call hands over either a reply or an error, and whichever comes is freed here.
    // The outcome itself is not used.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (reply != nullptr) g_variant_unref(reply);
    if (err != nullptr) g_error_free(err);
}

void on_capabilities(GObject* source, GAsyncResult* res, gpointer data) noexcept {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    bool markup = false;
    if (reply != nullptr) {
        markup = has_body_markup(reply);
        g_variant_unref(reply);
    }
    if (err != nullptr) {
        // No service on the bus: nothing to show, nothing to report.
        g_error_free(err);
        return;
    }
    // GLib calls this from C code and the function is noexcept, so an exception from the string
    // copies has to end here.
    try {
        const std::string body = markup ? escape_markup(p->body) : p->body;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // g_variant_new copies the strings and consumes both builders, here an empty action list
        // and empty hints. The 0 means that no earlier notification is replaced, and -1 leaves the
        // expiry to the service. The floating result is taken over by the call below.
        GVariant* params = g_variant_new("(susssasa{sv}i)", std::string(kNotifyAppName).c_str(), 0U, "",
                                         p->title.c_str(), body.c_str(), &actions, &hints, -1);
        g_dbus_connection_call(p->bus, kBusName, kObjectPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_notified, nullptr);
    } catch (...) {
        // Out of memory while building the call: the notification is dropped.
    }
}

void on_bus(GObject* /*source*/, GAsyncResult* res, gpointer data) noexcept {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GError* err = nullptr;
    p->bus = g_bus_get_finish(res, &err);
    if (p->bus == nullptr) {
        if (err != nullptr) g_error_free(err);
        return;
    }
    // Copied out first because argument evaluation order is unspecified: p.release() below could
    // run before p->bus is read.
    GDBusConnection* bus = p->bus;
    g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, on_capabilities, p.release());
}

}  // namespace

std::string escape_markup(std::string_view text) {
    std::string out;
    // A lower bound only, since each replaced character grows: "a<b" has 3 bytes and becomes
    // "a&lt;b" with 6.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void desktop_notify(const std::string& title, const std::string& body) {
    // GVariant strings must be valid UTF-8; the page's texts are, but a stray byte must not abort the call.
    auto* p = new Pending{util::lossy_utf8(title), util::lossy_utf8(body)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, p);
}

void os_notify_cmd(util::AppHandle& handle, const std::string& title, const std::string& body) {
    handle.notify(title, body);
}

}  // namespace gw
