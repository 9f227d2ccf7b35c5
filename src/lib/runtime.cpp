// GLib thread pool for command jobs, lanes of jobs that run one at a time, and a FIFO queue drained on the main
// loop.
#include "lib/runtime.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lib {
namespace {

// A job on the pool's queue. GLib keeps a job queued even when it could not start a thread for it, and a pool
// thread that finishes its own job takes it up later: whoever claims it first, that thread or the refusal, is the
// one that goes on with it.
struct Job {
    std::function<void()> fn;
    std::atomic<bool> claimed{false};
};

void pool_trampoline(gpointer data, gpointer /*user*/) noexcept {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    if (job->claimed.exchange(true)) return;  // refused already: its answer has gone
    try {
        job->fn();
    } catch (...) {
        // Jobs catch their own failures; nothing may unwind into GLib.
    }
}

constexpr const char* kNoPool = "the worker pool could not be created";

struct Pool {
    GThreadPool* pool = nullptr;
    std::string error;
};

const Pool& pool() {
    static const Pool p = [] {
        Pool made;
        GError* err = nullptr;
        made.pool = g_thread_pool_new(pool_trampoline, nullptr, -1, FALSE, &err);
        if (err != nullptr) {
            made.error = err->message;
            g_error_free(err);
        }
        return made;
    }();
    return p;
}

void refuse(const Refused& refused, const std::string& why) noexcept {
    try {
        if (refused) refused(why);
    } catch (...) {
        // The refusal answers the page; a failure to deliver it must not take the caller down.
    }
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
struct LaneJob {
    std::function<void()> fn;
    Refused refused;
};
struct Lane {
    std::deque<LaneJob> jobs;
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
            job = std::move(lane.jobs.front().fn);
            lane.jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            // Jobs catch their own failures; the next one in the lane still runs.
        }
    }
}

// The lane's thread could not be started: every job waiting in it is refused, and the next job queued starts the
// lane afresh.
void refuse_lane(const std::string& name, const std::string& why) {
    std::deque<LaneJob> waiting;
    {
        std::lock_guard lock(g_lanes_mutex);
        Lane& lane = g_lanes[name];
        waiting.swap(lane.jobs);
        lane.draining = false;
    }
    for (const LaneJob& job : waiting) refuse(job.refused, why);
}

}  // namespace

void run_in_order(std::string_view lane, std::function<void()> job, Refused refused) {
    std::string name;
    {
        std::lock_guard lock(g_lanes_mutex);
        auto it = g_lanes.find(lane);
        if (it == g_lanes.end()) it = g_lanes.emplace(std::string(lane), Lane{}).first;
        it->second.jobs.push_back(LaneJob{std::move(job), std::move(refused)});
        if (it->second.draining) return;
        it->second.draining = true;
        name = it->first;
    }
    // Started outside the lock: a refusal takes the lock again to empty the lane.
    run_blocking([name] { drain_lane(name); }, [name](const std::string& why) { refuse_lane(name, why); });
}

void run_blocking(std::function<void()> job, const Refused& refused) {
    const Pool& p = pool();
    if (p.pool == nullptr) {
        refuse(refused, p.error.empty() ? std::string(kNoPool) : p.error);
        return;
    }
    auto* queued = new Job{std::move(job)};
    GError* err = nullptr;
    if (g_thread_pool_push(p.pool, queued, &err) != FALSE) return;
    const std::string why = err != nullptr ? std::string(err->message) : std::string("no thread could be started");
    if (err != nullptr) g_error_free(err);
    // The queue owns the job from here on: a pool thread that takes it up later frees it, and runs it only when the
    // refusal did not claim it first.
    if (!queued->claimed.exchange(true)) refuse(refused, why);
}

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
