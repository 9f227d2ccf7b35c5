// The application handle: everything the core asks of the window host, as one small port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace util {

// The payload of "sync-progress" and "clone-progress": files handled so far, files in all, the file just
// handled (empty in the first report).
struct Progress {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    std::string file;
};
inline void to_json(OJson& j, const Progress& p) {
    j = OJson::object();
    j["done"] = p.done;
    j["total"] = p.total;
    j["file"] = p.file;
}

struct MonitorSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Every call is safe from any thread; the host posts to its main loop itself.
class AppHandle {
public:
    AppHandle() = default;
    AppHandle(const AppHandle&) = delete;
    AppHandle& operator=(const AppHandle&) = delete;
    virtual ~AppHandle() = default;

    // An event to the page, its payload a record in its fields' order. Events posted before a command's answer
    // reach the page before it.
    virtual void emit(const std::string& event, const OJson& payload) = 0;

    // The primary monitor's size in physical pixels; none when there is none.
    virtual std::optional<MonitorSize> primary_monitor() = 0;

    // Shows the native folder chooser and blocks the calling worker thread until it closes.
    // Never call it from the main thread. None when nothing was chosen.
    virtual std::optional<std::string> choose_folder() = 0;

    // Hands the address to the desktop's default handler, detached.
    virtual Status open_url(const std::string& url) = 0;

    // A desktop notification; best effort.
    virtual void notify(const std::string& title, const std::string& body) = 0;

    // Starts the program again with the same arguments and ends this process with status 0.
    virtual void restart() = 0;

    // Window `main`; each does nothing when there is no such window.
    virtual void window_minimize() = 0;
    virtual void window_unminimize() = 0;
    virtual void window_show() = 0;
    virtual void window_focus() = 0;
};

}  // namespace util
