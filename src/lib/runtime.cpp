// GLib thread pool for command jobs, lanes of jobs that run one at a time, and a FIFO queue drained on the main
// loop.
#include "lib/runtime.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>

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

// The queued jobs of each lane; a lane with a job running has a pool thread draining it.
struct Lane {
    std::deque<std::function<void()>> jobs;
    bool draining = false;
};
std::mutex g_lanes_mutex;
std::map<std::string, Lane, std::less<>> g_lanes;

void drain_lane(const std::string& name) {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(g_lanes_mutex);
            Lane& lane = g_lanes[name];
            if (lane.jobs.empty()) {
                lane.draining = false;
                return;
            }
            job = std::move(lane.jobs.front());
            lane.jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            // Jobs catch their own failures; the next one in the lane still runs.
        }
    }
}

}  // namespace

void run_in_order(std::string_view lane, std::function<void()> job) {
    std::lock_guard lock(g_lanes_mutex);
    auto it = g_lanes.find(lane);
    if (it == g_lanes.end()) it = g_lanes.emplace(std::string(lane), Lane{}).first;
    it->second.jobs.push_back(std::move(job));
    if (it->second.draining) return;
    it->second.draining = true;
    run_blocking([name = it->first] { drain_lane(name); });
}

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

void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace lib
