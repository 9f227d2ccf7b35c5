// Holds a pointer event for the page until the key events before it have reached the page.
#include "host/input_order.hpp"

#include <algorithm>

namespace host {

namespace {

// The page's side: every key event its document received, counted before any of its own listeners sees it.
constexpr const char* kCounterScript = R"((() => {
    let n = 0;
    const count = () => { n += 1; };
    addEventListener('keydown', count, true);
    addEventListener('keyup', count, true);
    Object.defineProperty(window, '__QV_KEYS__', { get: () => n });
})();)";
constexpr const char* kCounterRead = "window.__QV_KEYS__";
// How soon a page still behind is asked again: well under one key's time at a fast typist's pace.
constexpr guint kRetryMs = 8;

bool is_key(const GdkEvent* e) { return e->type == GDK_KEY_PRESS || e->type == GDK_KEY_RELEASE; }

// Moving the pointer or letting a button go changes nothing the keys went to; a press or a turn of the wheel may
// (focus, a button's action, scrolling).
bool needs_keys_first(const GdkEvent* e) {
    return e->type != GDK_MOTION_NOTIFY && e->type != GDK_BUTTON_RELEASE && !is_key(e);
}

}  // namespace

InputOrder::InputOrder(WebKitWebView* view, WebKitUserContentManager* content, const char* const* allow)
    : view_(view), cancel_(GPtr<GCancellable>::adopt(g_cancellable_new())) {
    const Owned<WebKitUserScript, webkit_user_script_unref> counter(
        webkit_user_script_new(kCounterScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(content, counter.get());
    GtkWidget* w = GTK_WIDGET(view);
    gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(w, "key-press-event", G_CALLBACK(on_key), this);
    g_signal_connect(w, "key-release-event", G_CALLBACK(on_key), this);
    g_signal_connect(w, "button-press-event", G_CALLBACK(on_pointer), this);
    g_signal_connect(w, "button-release-event", G_CALLBACK(on_pointer), this);
    g_signal_connect(w, "motion-notify-event", G_CALLBACK(on_pointer), this);
    g_signal_connect(w, "scroll-event", G_CALLBACK(on_pointer), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(w, "destroy", G_CALLBACK(on_view_destroyed), this);
}

InputOrder::~InputOrder() {
    g_cancellable_cancel(cancel_.get());
    if (retry_ != 0) g_source_remove(retry_);
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
}

bool InputOrder::seen_before(const GdkEventKey& key) {
    const KeyStamp stamp{key.type, key.time, key.hardware_keycode, key.state};
    return std::find(recent_.begin(), recent_.end(), stamp) != recent_.end();
}

gboolean InputOrder::on_key(GtkWidget* /*widget*/, GdkEventKey* event, gpointer self) noexcept {
    auto* o = static_cast<InputOrder*>(self);
    if (!o->releasing_) {
        if (o->seen_before(*event)) return FALSE;
        if (!o->held_.empty()) {
            o->hold(reinterpret_cast<GdkEvent*>(event));
            return TRUE;
        }
    }
    o->recent_[o->next_recent_] = KeyStamp{event->type, event->time, event->hardware_keycode, event->state};
    o->next_recent_ = (o->next_recent_ + 1) % o->recent_.size();
    ++o->handed_;
    return FALSE;
}

gboolean InputOrder::on_pointer(GtkWidget* /*widget*/, GdkEvent* event, gpointer self) noexcept {
    auto* o = static_cast<InputOrder*>(self);
    if (o->releasing_) return FALSE;
    if (!o->held_.empty()) {
        o->hold(event);
        return TRUE;
    }
    if (!needs_keys_first(event)) return FALSE;
    if (o->handed_ <= o->received_) return FALSE;
    o->held_since_us_ = g_get_monotonic_time();
    o->hold(event);
    o->ask_page();
    return TRUE;
}

void InputOrder::hold(const GdkEvent* event) { held_.emplace_back(gdk_event_copy(event)); }

void InputOrder::ask_page() {
    if (asking_ || view_ == nullptr) return;
    asking_ = true;
    webkit_web_view_evaluate_javascript(view_, kCounterRead, -1, nullptr, nullptr, cancel_.get(), on_count, this);
}

void InputOrder::on_count(GObject* view, GAsyncResult* result, gpointer self) noexcept {
    GError* raw_error = nullptr;
    const auto value =
        GPtr<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
    const Owned<GError, g_error_free> error(raw_error);
    // Cancelled: the holder is gone.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) != FALSE) return;
    auto* o = static_cast<InputOrder*>(self);
    o->asking_ = false;
    const bool counted = value && jsc_value_is_number(value.get()) != FALSE;
    if (counted) o->received_ = static_cast<std::uint64_t>(std::max(0.0, jsc_value_to_double(value.get()))) + o->lost_;
    const bool late = g_get_monotonic_time() - o->held_since_us_ > gint64{kHoldLimitMs} * 1000;
    if (counted && o->received_ < o->handed_ && !late) {
        o->retry_ = g_timeout_add(kRetryMs, on_retry, o);
        return;
    }
    // A page without the counter, or one that fell behind for good: what it missed is written off, so the next
    // click is not held for it.
    if (o->received_ < o->handed_) {
        o->lost_ += o->handed_ - o->received_;
        o->received_ = o->handed_;
    }
    o->release();
}

gboolean InputOrder::on_retry(gpointer self) noexcept {
    auto* o = static_cast<InputOrder*>(self);
    o->retry_ = 0;
    o->ask_page();
    return G_SOURCE_REMOVE;
}

void InputOrder::release() {
    releasing_ = true;
    bool first = true;
    while (!held_.empty() && view_ != nullptr) {
        GdkEvent* e = held_.front().get();
        // A press that followed keys held with it waits again, until the page has those keys too.
        if (!first && needs_keys_first(e) && handed_ > received_) {
            releasing_ = false;
            held_since_us_ = g_get_monotonic_time();
            ask_page();
            return;
        }
        first = false;
        const Event next = std::move(held_.front());
        held_.pop_front();
        // Back through the toolkit's own dispatch, as it first came: to the window for keys (its shortcuts
        // first), to the view for the pointer.
        if (is_key(next.get())) {
            gtk_main_do_event(next.get());
        } else {
            gtk_widget_event(GTK_WIDGET(view_), next.get());
        }
    }
    held_.clear();
    releasing_ = false;
}

void InputOrder::on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent load, gpointer self) noexcept {
    if (load != WEBKIT_LOAD_COMMITTED) return;
    // A new document counts from nothing.
    auto* o = static_cast<InputOrder*>(self);
    o->handed_ = 0;
    o->received_ = 0;
    o->lost_ = 0;
}

void InputOrder::on_view_destroyed(GtkWidget* /*widget*/, gpointer self) noexcept {
    auto* o = static_cast<InputOrder*>(self);
    o->view_ = nullptr;
    o->held_.clear();
}

}  // namespace host
