// Environment reads and the overlay merged into children's environments.
#include "util/env.hpp"

#include <cstdlib>
#include <mutex>

// Two layers make up the environment here: the process's own variables, which this code reads but
// does not change, and an in-memory overlay that takes precedence over them. env_get asks the
// overlay first, and child_environment flattens both, plus the caller's extras, into strings for a
// child. Every use of the overlay happens under g_overlay_mutex.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace util {
namespace {
std::mutex g_overlay_mutex;
// Hands out a bare reference, so the caller must hold g_overlay_mutex for as long as it uses it.
std::map<std::string, std::string>& overlay() {
    static std::map<std::string, std::string> m;
    return m;
}
}  // namespace

std::optional<std::string> env_get(std::string_view name) {
    std::string key(name);
    {
        std::lock_guard lock(g_overlay_mutex);
        auto it = overlay().find(key);
        if (it != overlay().end()) return it->second;
    }
    const char* v = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe): nobody calls setenv after start-up
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void env_overlay_set(const std::string& name, const std::string& value) {
    std::lock_guard lock(g_overlay_mutex);
    overlay()[name] = value;
}

std::map<std::string, std::string> env_overlay() {
    std::lock_guard lock(g_overlay_mutex);
    return overlay();
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        // Entries without a name are dropped. Only the first '=' splits: A=b=c gives A the value
        // b=c.
        if (eq == std::string_view::npos || eq == 0) continue;
        merged[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    // Later assignments win: extra over overlay over inherited. This loop runs on a copy, so the
    // lock is already released.
    for (auto& [k, v] : env_overlay()) merged[k] = v;
    for (const auto& [k, v] : extra) merged[k] = v;
    std::vector<std::string> out;
    out.reserve(merged.size());
    for (const auto& [k, v] : merged) {
        std::string entry = k;
        entry += '=';
        entry += v;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace util
