// A handle without a window: records every operation, for tests and the command driver.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/app_handle.hpp"

namespace app {

class RecordingHandle final : public util::AppHandle {
public:
    // Each recorded line, "event NAME PAYLOAD" or "host OPERATION ARGS", also goes to `sink` when set.
    explicit RecordingHandle(std::function<void(const std::string&)> sink = {});

    void emit(const std::string& event, const util::OJson& payload) override;
    std::optional<util::MonitorSize> primary_monitor() override;
    std::optional<std::string> choose_folder() override;
    util::Status open_url(const std::string& url) override;
    void notify(const std::string& title, const std::string& body) override;
    void restart() override;
    void window_minimize() override;
    void window_unminimize() override;
    void window_show() override;
    void window_focus() override;

    // What the fakes answer.
    std::optional<util::MonitorSize> monitor;
    std::optional<std::string> chosen_folder;
    std::optional<std::string> open_url_error;

    [[nodiscard]] std::vector<std::string> lines() const;

private:
    void record(const std::string& line);

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> sink_;
};

}  // namespace app
