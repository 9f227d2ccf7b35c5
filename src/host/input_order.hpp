// Keeps the player's input to the page in the order it was made: a click never overtakes the keys typed before it.
//
// The web engine hands key events to the page one at a time, each after the page finished the one before, while
// pointer events travel on a queue of their own. When the page's frames are slow, typed keys wait in the engine's
// line and a click made after them reaches the page first: a quick typist's click on SIGN IN read a name of two
// letters, and the rest of the name landed in the password field. So the view counts the key events it hands to the
// engine, the page counts those it received, and a pointer event that comes while the page has not received them
// all is held, with whatever follows it, until the page has (or a few seconds have passed), then handed on in order.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "host/gobject.hpp"

namespace host {

// Main thread only. Attach once, before the page loads; lives no longer than its window's owner.
class InputOrder {
public:
    // Adds the page's key counter to `content` (top frame, pages of `allow` only) and watches `view`'s input.
    InputOrder(WebKitWebView* view, WebKitUserContentManager* content, const char* const* allow);
    InputOrder(const InputOrder&) = delete;
    InputOrder& operator=(const InputOrder&) = delete;
    ~InputOrder();

    // The longest a held event waits for the page: a page whose counter went missing only slows clicks down.
    static constexpr int kHoldLimitMs = 5000;

private:
    using Event = std::unique_ptr<GdkEvent, FreeWith<gdk_event_free>>;

    static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer self) noexcept;
    static gboolean on_pointer(GtkWidget* widget, GdkEvent* event, gpointer self) noexcept;
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer self) noexcept;
    static void on_view_destroyed(GtkWidget* widget, gpointer self) noexcept;
    static void on_count(GObject* view, GAsyncResult* result, gpointer self) noexcept;
    static gboolean on_retry(gpointer self) noexcept;

    // True for a key event the engine gives back to the toolkit after the page left it unhandled: a second
    // delivery of one the view already counted, which the engine does not send to the page again.
    bool seen_before(const GdkEventKey& key);
    void hold(const GdkEvent* event);
    void ask_page();
    void release();

    WebKitWebView* view_;
    std::uint64_t handed_ = 0;    // key events the view handed to the engine since the page's document began
    std::uint64_t received_ = 0;  // of those, the ones the page is known to have received (or given up on)
    std::uint64_t lost_ = 0;      // of those, the ones the page was given up on when a hold ran out
    std::deque<Event> held_;
    gint64 held_since_us_ = 0;
    bool releasing_ = false;
    bool asking_ = false;
    guint retry_ = 0;
    GPtr<GCancellable> cancel_;

    struct KeyStamp {
        GdkEventType type = GDK_NOTHING;
        guint32 time = 0;
        guint16 code = 0;
        guint state = 0;
        bool operator==(const KeyStamp&) const = default;
    };
    std::array<KeyStamp, 32> recent_{};
    std::size_t next_recent_ = 0;
};

}  // namespace host
