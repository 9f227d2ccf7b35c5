// Window `main`: the GTK window, its web view showing the page, the command bridge and the window operations.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/gobject.hpp"
#include "host/input_order.hpp"
#include "host/resources.hpp"
#include "host/rules.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace host {

class HostHandle;

struct WindowOptions {
    // The one folder the page may load files from (the clone's textures); none allows nothing.
    std::optional<TextureScope> textures;
    // Persistent storage of the page; none keeps it in memory for this run only.
    std::optional<WebDataDirs> data_dirs;
    // Console messages of the page on standard output (tests).
    bool console_to_stdout = false;
#ifdef QV_TESTING
    // Test builds only: the address fragment the page opens at (for instance "#/menu/login" of the in-window
    // menu, which no control of the page leads to). Anything but "#" and printable ASCII is ignored.
    std::string fragment;
#endif
};

// Main thread only, all of it. The handle outlives the window.
class MainWindow {
public:
    MainWindow(WindowConfig config, const WindowOptions& options, HostHandle& handle);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;
    ~MainWindow();

    // Fits the window to its monitor (set-up hook), shows it and loads the page.
    void show();

    [[nodiscard]] GtkWindow* gtk_window() const { return window_; }
    [[nodiscard]] WebKitWebView* web_view() const { return view_; }
    // False once the toolkit destroyed the window (closed by the page or the user).
    [[nodiscard]] bool alive() const { return window_ != nullptr; }

    // Hands one event to the page's listeners; `payload` is JSON text.
    void deliver_event(const std::string& event, const std::string& payload);

private:
    struct Reply;
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) noexcept;
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) noexcept;
    static void on_destroy(GtkWidget* widget, gpointer self) noexcept;
    // The page's engine process ended (crashed, or stopped for memory): the page is shown again in a new one.
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) noexcept;
    // The page's address as the window first opens it.
    [[nodiscard]] std::string start_url() const;

    // The window operations: one row each, a name and a body that acts or reads and gives the answer's value.
    struct OpCall;
    using OpResult = util::Result<util::Json>;
    using OpBody = OpResult (*)(const OpCall& call);
    struct WindowOp {
        std::string_view name;
        OpBody body;
    };
    static const std::vector<WindowOp>& window_ops();
    // The body of an operation that is one toolkit call on the window.
    template <void (*Call)(GtkWindow*)>
    static OpResult window_call(const OpCall& call);

    void handle_message(util::Json& message, const std::shared_ptr<Reply>& reply);
    void window_op(const std::string& op, const util::Json& args, const std::shared_ptr<Reply>& reply);
    void set_resizable(bool on);
    void set_logical_size(int width, int height);
    void centre();
    void fit_to_monitor();
    [[nodiscard]] GdkMonitor* monitor() const;

    WindowConfig config_;
    HostHandle& handle_;
    GtkWindow* window_ = nullptr;  // owned by the toolkit; null after destroy
    WebKitWebView* view_ = nullptr;
    GPtr<WebKitWebContext> context_;
    GPtr<WebKitUserContentManager> content_;
    std::unique_ptr<InputOrder> input_order_;
    // The page's function that reads a string's length, made in the script context of the last message.
    GPtr<JSCValue> length_fn_;
    bool resizable_ = false;
    int width_ = 0;
    int height_ = 0;
    int min_width_ = 0;
    int min_height_ = 0;
    int page_failures_ = 0;  // start-failure reports of the page logged so far
#ifdef QV_TESTING
    std::string fragment_;
#endif
};

}  // namespace host
