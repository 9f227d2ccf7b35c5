// Owning holders for what the host gets from GLib, GTK and WebKit: a GObject reference (`GPtr`), and any other
// reference or allocation with the function that frees it (`Owned`: GBytes, GError, strings, the engine's
// boxed types). Whatever a function returns early, what it holds is released once.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace host {

// Owns one reference; `adopt` takes a reference the caller already holds, `share` adds one.
template <class T>
class GPtr {
public:
    GPtr() = default;
    static GPtr adopt(T* p) { return GPtr(p); }
    static GPtr share(T* p) { return GPtr(p != nullptr ? static_cast<T*>(g_object_ref(p)) : nullptr); }
    GPtr(const GPtr& o) : p_(o.p_ != nullptr ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
    GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GPtr& operator=(GPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GPtr() {
        if (p_ != nullptr) g_object_unref(p_);
    }
    [[nodiscard]] T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit GPtr(T* p) : p_(p) {}
    T* p_ = nullptr;
};

// Calls `Free` on what it is given: the deleter of `Owned`.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

// Owns one pointer that `Free` releases (g_bytes_unref, g_free, webkit_user_script_unref, ...).
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using Bytes = Owned<GBytes, g_bytes_unref>;
using GText = Owned<gchar, g_free>;

// A GError that a call may set through `out()`, freed with the holder.
class Error {
public:
    Error() = default;
    explicit Error(GError* e) : e_(e) {}
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() {
        if (e_ != nullptr) g_error_free(e_);
    }
    [[nodiscard]] GError** out() { return &e_; }
    [[nodiscard]] GError* get() const { return e_; }
    explicit operator bool() const { return e_ != nullptr; }
    // The error's message, or `otherwise` when no error was set.
    [[nodiscard]] const char* message(const char* otherwise) const { return e_ != nullptr ? e_->message : otherwise; }

private:
    GError* e_ = nullptr;
};

}  // namespace host
