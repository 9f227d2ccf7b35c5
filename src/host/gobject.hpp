// A small owning pointer for GObject references.
#pragma once

#include <glib-object.h>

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

}  // namespace host
