// The application handle of the real window: what the core asks of the desktop, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/app_handle.hpp"

namespace host {

class MainWindow;

class HostHandle : public util::AppHandle {
public:
    // `args` are the process arguments `restart` starts the program with again.
    explicit HostHandle(std::vector<std::string> args);

    // The window the handle acts on; null once it is gone. Main thread only.
    void attach(MainWindow* window);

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

protected:
    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    MainWindow* window_ = nullptr;  // main thread only

private:
    std::vector<std::string> args_;
    std::thread::id main_thread_;
};

// Replaces the process with a fresh start of its own executable with `args`; exits with status 0 when the
// executable cannot be started. Never returns.
[[noreturn]] void exec_self(const std::vector<std::string>& args);

}  // namespace host
