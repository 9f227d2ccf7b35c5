// GLib thread pool for command jobs and a FIFO queue drained on the main loop.
#include "lib/runtime.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace lib {
namespace {

struct Job {
    std::function<void()> fn;
};

void pool_trampoline(gpointer data, gpointer /*user*/) noexcept {
    auto* job = static_cast<Job*>(data);
    try {
        job->fn();
    } catch (...) {
        // Jobs catch their own failures; nothing may unwind into GLib.
    }
    delete job;
}

GThreadPool* pool() {
    static GThreadPool* p = [] {
        GError* err = nullptr;
        GThreadPool* created = g_thread_pool_new(pool_trampoline, nullptr, -1, FALSE, &err);
        if (err != nullptr) g_error_free(err);
        return created;
    }();
    return p;
}

std::mutex g_queue_mutex;
std::deque<std::function<void()>> g_queue;
bool g_scheduled = false;

gboolean drain(gpointer /*data*/) noexcept {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(g_queue_mutex);
            if (g_queue.empty()) {
                g_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(g_queue.front());
            g_queue.pop_front();
        }
        try {
            fn();
        } catch (...) {
            // An answer that fails to deliver must not take the main loop down.
        }
    }
}

}  // namespace

void run_blocking(std::function<void()> job) { g_thread_pool_push(pool(), new Job{std::move(job)}, nullptr); }

void post_main(std::function<void()> fn) {
    bool schedule = false;
    {
        std::lock_guard lock(g_queue_mutex);
        g_queue.push_back(std::move(fn));
        if (!g_scheduled) {
            g_scheduled = true;
            schedule = true;
        }
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

}  // namespace lib
