// The real application handle: events to the page, monitor, folder chooser, URL opener, notifications, restart.
#include "host/host_handle.hpp"

#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include "app/links.hpp"
#include "gw/notify.hpp"
#include "host/main_window.hpp"
#include "lib/runtime.hpp"
#include "util/fs.hpp"

namespace host {

namespace {

// A main-thread question asked from a worker must not hang it when the main loop is busy or gone.
constexpr auto kMainAnswerTimeout = std::chrono::seconds(5);

std::optional<util::MonitorSize> query_primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle geo{};
    gdk_monitor_get_geometry(monitor, &geo);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return util::MonitorSize{static_cast<std::int64_t>(geo.width) * scale,
                             static_cast<std::int64_t>(geo.height) * scale};
}

}  // namespace

HostHandle::HostHandle(std::vector<std::string> args)
    : args_(std::move(args)), main_thread_(std::this_thread::get_id()) {}

void HostHandle::attach(MainWindow* window) { window_ = window; }

void HostHandle::emit(const std::string& event, const util::OJson& payload) {
    // Serialised here, delivered in posting order: an answer posted after it reaches the page after it.
    lib::post_main([this, event, text = util::dump(payload)] {
        if (window_ != nullptr) window_->deliver_event(event, text);
    });
}

std::optional<util::MonitorSize> HostHandle::primary_monitor() {
    if (on_main_thread()) return query_primary_monitor();
    auto answer = std::make_shared<std::promise<std::optional<util::MonitorSize>>>();
    auto future = answer->get_future();
    lib::post_main([answer] { answer->set_value(query_primary_monitor()); });
    if (future.wait_for(kMainAnswerTimeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

std::optional<std::string> HostHandle::choose_folder() {
    // Waiting here on the main thread would stop the loop that runs the chooser.
    if (on_main_thread()) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    lib::post_main([this, answer] {
        GtkWindow* parent = window_ != nullptr ? window_->gtk_window() : nullptr;
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        auto* slot = new std::shared_ptr<std::promise<std::optional<std::string>>>(answer);
        g_signal_connect_data(
            chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
                // The chooser's one reference, taken at its creation, ends with its answer.
                const auto done = GPtr<GtkNativeDialog>::adopt(dialog);
                auto* p = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
                std::optional<std::string> chosen;
                if (response == GTK_RESPONSE_ACCEPT) {
                    const auto file = GPtr<GFile>::adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
                    const GText path(file ? g_file_get_path(file.get()) : nullptr);  // null: not a local path
                    if (path) chosen = path.get();
                }
                try {
                    (*p)->set_value(std::move(chosen));
                } catch (...) {
                    // Already answered.
                }
            }),
            slot,
            [](gpointer data, GClosure* /*closure*/) noexcept {
                auto* p = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
                try {
                    (*p)->set_value(std::nullopt);  // closed without an answer
                } catch (...) {
                }
                delete p;
            },
            G_CONNECT_DEFAULT);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    return future.get();
}

util::Status HostHandle::open_url(const std::string& url) {
    if (!app::url_scheme_allowed(url)) return util::fail(app::url_refused_text(url));
    Error err;
    // Starts the desktop's handler detached; only a missing handler or a failed start reports back.
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, err.out()) == FALSE) {
        return util::fail(err.message("no handler for the address"));
    }
    return util::ok();
}

void HostHandle::notify(const std::string& title, const std::string& body) {
    lib::post_main([title, body] { gw::desktop_notify(title, body); });
}

void HostHandle::restart() {
    if (on_main_thread()) exec_self(args_);
    lib::post_main([this] { exec_self(args_); });
}

void HostHandle::window_minimize() {
    lib::post_main([this] {
        if (window_ != nullptr) gtk_window_iconify(window_->gtk_window());
    });
}

void HostHandle::window_unminimize() {
    lib::post_main([this] {
        if (window_ != nullptr) gtk_window_deiconify(window_->gtk_window());
    });
}

void HostHandle::window_show() {
    lib::post_main([this] {
        if (window_ != nullptr) gtk_widget_show(GTK_WIDGET(window_->gtk_window()));
    });
}

void HostHandle::window_focus() {
    lib::post_main([this] {
        if (window_ != nullptr) gtk_window_present(window_->gtk_window());
    });
}

void exec_self(const std::vector<std::string>& args) {
    util::log_line("restart: exec self");
    std::fflush(nullptr);
    // Nothing of this process (the display connection, the bus, the web engine's sockets) leaks into the next.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT: execv's signature
    argv.push_back(nullptr);
    if (!args.empty()) ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "restart: cannot start the program again\n");
    ::_exit(0);
}

}  // namespace host
