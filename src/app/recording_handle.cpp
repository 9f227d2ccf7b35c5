// The recording handle of the command driver and the tests.
#include "app/recording_handle.hpp"

namespace app {

// Stands in for a desktop window by turning each operation into a line of text and answering
// queries from public fields the caller sets beforehand. Every operation passes through record,
// which appends to the list under the mutex, and lines() copies the list under the same mutex. The
// answer fields are read outside that lock, so set them before other threads use the handle.
RecordingHandle::RecordingHandle(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}

void RecordingHandle::record(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    // The sink runs with the mutex held, which keeps its lines in list order; it must not call
    // back into this handle, because the mutex is not recursive.
    if (sink_) sink_(line);
}

std::vector<std::string> RecordingHandle::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void RecordingHandle::emit(const std::string& event, const util::OJson& payload) {
    record("event " + event + " " + util::dump(payload));
}

std::optional<util::MonitorSize> RecordingHandle::primary_monitor() {
    record("host primary_monitor");
    return monitor;
}

std::optional<std::string> RecordingHandle::choose_folder() {
    record("host choose_folder");
    return chosen_folder;
}

util::Status RecordingHandle::open_url(const std::string& url) {
    record("host open_url " + util::dump(util::Json(url)));
    // Recorded first, so a simulated failure still shows the attempt.
    if (open_url_error) return util::fail(*open_url_error);
    return util::ok();
}

void RecordingHandle::notify(const std::string& title, const std::string& body) {
    record("host notify " + util::dump(util::Json::array({title, body})));
}

void RecordingHandle::restart() { record("host restart"); }
void RecordingHandle::window_minimize() { record("host window_minimize"); }
void RecordingHandle::window_unminimize() { record("host window_unminimize"); }
void RecordingHandle::window_show() { record("host window_show"); }
void RecordingHandle::window_focus() { record("host window_focus"); }

}  // namespace app
