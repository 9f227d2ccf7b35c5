// Window `main`: builds the window and its web view, answers the page's bridge messages, keeps the view on the
// app origin, and carries out the window operations the page is granted.
#include "host/main_window.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "host/host_handle.hpp"
#include "host/schemes.hpp"
#include "host/secret_store.hpp"
#include "host/startup_marks.hpp"
#include "lib/registry.hpp"
#include "util/fs.hpp"

namespace host {

extern const std::string_view kBridgeScript;

namespace {

constexpr const char* kHandlerName = "qv";
constexpr const char* kEmitBody = "if (window.__QV_BRIDGE__) window.__QV_BRIDGE__.__emit(event, JSON.parse(payload));";
constexpr std::string_view kNotFromApp = "the bridge answers only the launcher's own page";
constexpr std::string_view kBadMessage = "malformed bridge message";
// The page's report that it could not start: its reason goes to the log, cut to this many bytes, and only the first
// few reports of a run, so a page gone wrong cannot fill the log.
constexpr std::size_t kPageFailureBytes = 500;
constexpr int kPageFailureReports = 5;

std::string str_arg(const util::Json& j, const char* key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void set_icon(GtkWindow* window, const std::string& name) {
    if (name.empty()) return;
    Bytes png = config_file(name);
    if (!png) return;
    const auto loader = GPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    gsize n = 0;
    const auto* data = static_cast<const guchar*>(g_bytes_get_data(png.get(), &n));
    if (gdk_pixbuf_loader_write(loader.get(), data, n, nullptr) != FALSE &&
        gdk_pixbuf_loader_close(loader.get(), nullptr) != FALSE) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_icon(window, pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
}

util::Json monitor_json(GdkMonitor* monitor) {
    if (monitor == nullptr) return nullptr;
    GdkRectangle geo{};
    gdk_monitor_get_geometry(monitor, &geo);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return util::Json{{"name", model != nullptr ? util::lossy_utf8(model) : std::string()},
                      {"position", {{"x", geo.x * scale}, {"y", geo.y * scale}}},
                      {"size", {{"width", geo.width * scale}, {"height", geo.height * scale}}},
                      {"scaleFactor", scale}};
}

// The window's own background, which shows before the web view has drawn anything: the theme's light grey
// otherwise.
void paint_ground(GtkWindow* window) {
    const auto css = GPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    const std::string rule = "window { background-color: " + std::string(kPageGround) + "; }";
    if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr) != FALSE) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
}

// The length of a string value in UTF-16 units, read from the engine without converting the text; the text's
// UTF-8 form has at least as many bytes. `fn` keeps the reading function between messages: it is made again
// only when a message comes from another script context (a new page), so a context is held by at most one.
double string_length(JSCValue* value, GPtr<JSCValue>& fn) {
    JSCContext* context = jsc_value_get_context(value);
    if (!fn || jsc_value_get_context(fn.get()) != context) {
        fn = GPtr<JSCValue>::adopt(jsc_context_evaluate(context, "(s) => s.length", -1));
        if (!fn) return 0;
    }
    const auto n = GPtr<JSCValue>::adopt(jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
    return n && jsc_value_is_number(n.get()) != FALSE ? jsc_value_to_double(n.get()) : 0;
}

#ifdef QV_TESTING
// A fragment that only moves within the page: "#" and then printable ASCII without blanks.
bool plain_fragment(const std::string& f) {
    return f.size() > 1 && f.front() == '#' &&
           std::all_of(f.begin() + 1, f.end(), [](char c) { return c > ' ' && c < 0x7f; });
}
#endif

}  // namespace

// One pending answer to the page. The page's promise settles once: with the first answer, or with a failure
// when the answer is dropped unsent.
struct MainWindow::Reply {
    Reply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(GPtr<JSCContext>::share(c)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (!done) reject("no answer");
    }
    // The envelope goes to the page as JSON text, which the bridge turns into a value with JSON's own rules in
    // the page: built here as a value, a member named "__proto__" would reach the page as the answer's prototype.
    void send(const std::string& envelope) {
        if (done) return;
        done = true;
        const auto value = GPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), envelope.c_str()));
        webkit_script_message_reply_return_value(reply.get(), value.get());
    }
    void resolve_json(const std::string& json) { send(R"({"ok":true,"value":)" + json + "}"); }
    void resolve(const util::Json& value) { resolve_json(util::dump(value)); }
    void reject(const std::string& text) { send(util::dump(util::Json{{"ok", false}, {"error", text}})); }

    Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    GPtr<JSCContext> context;
    bool done = false;
};

MainWindow::MainWindow(WindowConfig config, const WindowOptions& options, HostHandle& handle)
    : config_(std::move(config)), handle_(handle) {
    GPtr<WebKitWebsiteDataManager> data;
    if (options.data_dirs) {
        const std::string base = options.data_dirs->data.native();
        const std::string cache = options.data_dirs->cache.native();
        data = GPtr<WebKitWebsiteDataManager>::adopt(
            WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                     base.c_str(), "base-cache-directory", cache.c_str(), nullptr)));
    } else {
        data = GPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    }
    context_ = GPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    // A small memory cache, not none: the page preloads its modules and typeface while its head is read, and
    // with the document-viewer model (no cache at all) every preloaded file is dropped unused and asked for a
    // second time. The app scheme is never written to the disk cache either way.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    register_schemes(context_.get(), options.textures);
    g_signal_connect(context_.get(), "download-started",
                     G_CALLBACK(+[](WebKitWebContext* /*ctx*/, WebKitDownload* download, gpointer /*self*/) noexcept {
                         webkit_download_cancel(download);  // the page never saves files
                     }),
                     nullptr);

    content_ = GPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    const std::string script(kBridgeScript);
    const std::string allow = std::string(kAppOrigin) + "/*";
    const char* const allow_list[] = {allow.c_str(), nullptr};
    const Owned<WebKitUserScript, webkit_user_script_unref> user_script(
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(content_.get(), user_script.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kHandlerName, nullptr);
    g_signal_connect(content_.get(), "script-message-with-reply-received::qv", G_CALLBACK(on_message), this);

    const auto settings = GPtr<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(),
                                                                options.console_to_stdout ? TRUE : FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         content_.get(), "settings", settings.get(), nullptr));
    // Until the page paints, the view draws this colour where WebKit's own default is white.
    GdkRGBA ground{};
    if (gdk_rgba_parse(&ground, std::string(kPageGround).c_str()) != FALSE) {
        webkit_web_view_set_background_color(view_, &ground);
    }
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    input_order_ = std::make_unique<InputOrder>(view_, content_.get(), allow_list);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_decorated(window_, config_.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(window_, config_.closable ? TRUE : FALSE);
    gtk_window_set_accept_focus(window_, TRUE);
    gtk_window_set_focus_on_map(window_, config_.focus ? TRUE : FALSE);
    set_icon(window_, config_.icon);
    paint_ground(window_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    width_ = config_.width;
    height_ = config_.height;
    min_width_ = config_.min_width;
    min_height_ = config_.min_height;
#ifdef QV_TESTING
    if (plain_fragment(options.fragment)) fragment_ = options.fragment;
#endif
    set_resizable(config_.resizable);
    handle_.attach(this);
}

MainWindow::~MainWindow() {
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void MainWindow::on_destroy(GtkWidget* /*widget*/, gpointer self) noexcept {
    auto* w = static_cast<MainWindow*>(self);
    w->handle_.attach(nullptr);
    w->window_ = nullptr;
    w->view_ = nullptr;
}

GdkMonitor* MainWindow::monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return nullptr;
    GdkWindow* gdk = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_)) != FALSE) {
        return gdk_display_get_monitor_at_window(display, gdk);
    }
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return m;
}

void MainWindow::centre() {
    GdkMonitor* m = monitor();
    if (m == nullptr || window_ == nullptr) return;
    GdkRectangle geo{};
    gdk_monitor_get_geometry(m, &geo);
    int w = width_;
    int h = height_;
    // A fixed window has the size it was given, though the toolkit may not have heard back from the window
    // system yet; only a resizable one is asked for the size it has now.
    if (resizable_ && gtk_widget_get_mapped(GTK_WIDGET(window_)) != FALSE) gtk_window_get_size(window_, &w, &h);
    gtk_window_move(window_, geo.x + std::max(0, (geo.width - w) / 2), geo.y + std::max(0, (geo.height - h) / 2));
}

void MainWindow::fit_to_monitor() {
    GdkMonitor* m = monitor();
    if (m == nullptr) return;
    GdkRectangle geo{};
    gdk_monitor_get_geometry(m, &geo);
    const double scale = gdk_monitor_get_scale_factor(m);
    auto next = fit_window(geo.width * scale, geo.height * scale, scale, width_ * scale, height_ * scale);
    if (!next) return;
    const int w = static_cast<int>(std::floor(next->width));
    const int h = static_cast<int>(std::floor(next->height));
    // The configured minimum would undo the fit on a small monitor; the fitted size becomes the minimum.
    const PixelSize least = fitted_minimum({min_width_, min_height_}, {w, h});
    min_width_ = least.width;
    min_height_ = least.height;
    set_logical_size(w, h);
    centre();
}

std::string MainWindow::start_url() const {
    std::string url = std::string(kAppOrigin) + "/" + config_.url;
#ifdef QV_TESTING
    url += fragment_;
#endif
    return url;
}

void MainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer self) noexcept {
    auto* w = static_cast<MainWindow*>(self);
    try {
        util::log_line("window: web process ended reason=" + std::to_string(reason));
        // A reload brings back the page the view had shown. Before the page's first load was committed there is
        // nothing to reload, and the engine then starts a new process without loading anything: the window would
        // show its bare ground for good. So the page is asked for again from its start address instead.
        WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view);
        if (history != nullptr && webkit_back_forward_list_get_current_item(history) != nullptr) {
            webkit_web_view_reload(view);
        } else {
            webkit_web_view_load_uri(view, w->start_url().c_str());
        }
    } catch (...) {
        // Out of memory while building the address: the window stays as it is.
    }
}

void MainWindow::show() {
    if (window_ == nullptr) return;
    // The page is asked for first: the web engine's processes take longest to start, and they start while the
    // window is set up. Nothing of the page is served before this returns to the main loop, so the page never
    // sees the window half set up.
    webkit_web_view_load_uri(view_, start_url().c_str());
    // Texture scope was handed to the scheme at construction; here the rest of the set-up: fit, then centre.
    if (config_.center) centre();
    fit_to_monitor();
    if (config_.fullscreen) gtk_window_fullscreen(window_);
    if (config_.visible) gtk_widget_show_all(GTK_WIDGET(window_));
    if (config_.focus) gtk_window_present(window_);
}

void MainWindow::set_logical_size(int width, int height) {
    width_ = width;
    height_ = height;
    if (window_ == nullptr) return;
    if (!resizable_) gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
    gtk_window_resize(window_, width, height);
}

void MainWindow::set_resizable(bool on) {
    if (window_ == nullptr) return;
    // Fixed again at the size the user gave it, but never at a maximised or full-screen size: the window system
    // may not have carried out an unmaximise asked for just before.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    const bool spread =
        gdk != nullptr && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
    if (resizable_ && !on && !spread && gtk_widget_get_mapped(GTK_WIDGET(window_)) != FALSE) {
        gtk_window_get_size(window_, &width_, &height_);
    }
    resizable_ = on;
    gtk_window_set_resizable(window_, on ? TRUE : FALSE);
    if (on) {
        // A fixed window holds its size through the size request; a resizable one through the minimum hint.
        gtk_widget_set_size_request(GTK_WIDGET(window_), -1, -1);
        GdkGeometry hints{};
        hints.min_width = min_width_;
        hints.min_height = min_height_;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else {
        gtk_widget_set_size_request(GTK_WIDGET(window_), width_, height_);
    }
    gtk_window_resize(window_, width_, height_);
    // The toolkit would tell the window system of the new size limits only at its next layout, and a request the
    // page makes right after this one could come first: a maximise then reaches the window manager while the
    // window is still fixed in size, and is refused, and the window stays as it was. So they go out now.
    if (gtk_widget_get_realized(GTK_WIDGET(window_)) != FALSE) gtk_container_check_resize(GTK_CONTAINER(window_));
}

void MainWindow::deliver_event(const std::string& event, const std::string& payload) {
    if (view_ == nullptr) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "event", "s", event.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(view_, kEmitBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

gboolean MainWindow::on_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) noexcept {
    auto* w = static_cast<MainWindow*>(self);
    try {
        auto r = std::make_shared<Reply>(reply, jsc_value_get_context(value));
        const char* uri = w->view_ != nullptr ? webkit_web_view_get_uri(w->view_) : nullptr;
        if (uri == nullptr || !is_app_uri(uri)) {
            r->reject(std::string(kNotFromApp));
            return TRUE;
        }
        // The bridge sends JSON text, so the size is known before anything reads the message: a text with more
        // characters than the bound has more bytes too, and is refused before it is even converted.
        if (jsc_value_is_string(value) == FALSE) {
            r->reject(std::string(kBadMessage));
            return TRUE;
        }
        if (string_length(value, w->length_fn_) > static_cast<double>(kMaxMessageBytes)) {
            r->reject(message_too_large_text());
            return TRUE;
        }
        const Bytes bytes(jsc_value_to_string_as_bytes(value));
        gsize size = 0;
        const auto* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
        util::Json message;
        if (size <= kMaxMessageBytes && text != nullptr) message = util::Json::parse(text, text + size, nullptr, false);
        if (size > kMaxMessageBytes) {
            r->reject(message_too_large_text());
            return TRUE;
        }
        if (!message.is_object()) {
            r->reject(std::string(kBadMessage));
            return TRUE;
        }
        w->handle_message(message, r);
    } catch (...) {
        // The Reply's destructor settles the page's promise.
    }
    return TRUE;
}

void MainWindow::handle_message(util::Json& message, const std::shared_ptr<Reply>& reply) {
    const std::string kind = str_arg(message, "kind");
    if (kind == "invoke") {
        auto it = message.find("cmd");
        if (it == message.end() || !it->is_string()) return reply->reject(std::string(kBadMessage));
        startup_mark(StartupMark::FirstCommand);
        if (lib::asks_gateway(it->get<std::string>())) startup_mark(StartupMark::FirstGateway);
        // Moved, not copied: the loading image's argument is the largest text the page sends.
        const util::Json args = message.contains("args") ? std::move(message["args"]) : util::Json::object();
        lib::dispatch(it->get<std::string>(), args, handle_, [reply](const lib::Answer& a) {
            if (a.resolved) {
                reply->resolve_json(a.text);
            } else {
                reply->reject(a.text);
            }
        });
        return;
    }
    if (kind == "window") {
        const util::Json args = message.contains("args") ? message["args"] : util::Json::object();
        return window_op(str_arg(message, "op"), args, reply);
    }
    if (kind == "page") {
        if (str_arg(message, "op") != "failed") return reply->reject(std::string(kBadMessage));
        if (page_failures_ < kPageFailureReports) {
            ++page_failures_;
            const std::string reason = str_arg(message, "reason");
            util::log_line("page: start failed reason=" + util::debug_str(reason.substr(0, kPageFailureBytes)));
        }
        return reply->resolve(nullptr);
    }
    if (kind == "token") {
        const std::string op = str_arg(message, "op");
        if (op == "get") {
            token_lookup([reply](std::optional<std::string> token) {
                reply->resolve(token ? util::Json(*token) : util::Json(nullptr));
            });
        } else if (op == "set") {
            auto it = message.find("token");
            if (it == message.end() || !it->is_string()) return reply->reject(std::string(kBadMessage));
            // A refusal goes to the page, which tells the player, and to the log; the token itself goes nowhere.
            token_store(it->get<std::string>(), [reply](const util::Status& s) {
                if (s) {
                    reply->resolve(nullptr);
                } else {
                    util::log_line("token: store failed error=" + s.error());
                    reply->reject(s.error());
                }
            });
        } else if (op == "clear") {
            token_clear([reply](const util::Status& s) {
                if (s) {
                    reply->resolve(nullptr);
                } else {
                    util::log_line("token: clear failed error=" + s.error());
                    reply->reject(s.error());
                }
            });
        } else {
            reply->reject(std::string(kBadMessage));
        }
        return;
    }
    reply->reject(std::string(kBadMessage));
}

// What an operation gets: its name and arguments, and the window as it was when the call came.
struct MainWindow::OpCall {
    MainWindow& self;
    const std::string& op;
    const util::Json& args;
    GtkWindow* window;
    GtkWidget* widget;
    GdkWindowState state;
    int scale;

    [[nodiscard]] util::Json size_json(int w, int h) const {
        return util::Json{{"width", w * scale}, {"height", h * scale}};
    }
    [[nodiscard]] util::Json position_json(int x, int y) const {
        return util::Json{{"x", x * scale}, {"y", y * scale}};
    }
    [[nodiscard]] util::Result<bool> flag_value() const {
        auto it = args.is_object() ? args.find("value") : args.end();
        if (it == args.end() || !it->is_boolean()) {
            return util::fail("invalid args `value` for command `" + op + "`: expected a boolean");
        }
        return it->get<bool>();
    }
    // A size in logical pixels within what a window can have; 0 when absent or out of range.
    [[nodiscard]] int dimension(const char* key) const {
        auto it = args.is_object() ? args.find(key) : args.end();
        if (it == args.end() || !it->is_number()) return 0;
        const double v = it->get<double>();
        return v >= 1 && v <= 16384 ? static_cast<int>(std::lround(v)) : 0;
    }
    [[nodiscard]] GdkDevice* pointer() const {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
        return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    }
};

template <void (*Call)(GtkWindow*)>
MainWindow::OpResult MainWindow::window_call(const OpCall& call) {
    Call(call.window);
    return nullptr;
}

// Every window operation this host carries out, one row each; an operation answers null unless it reads
// something. Whether the page may call one is the grant's business, checked before the row is looked up.
const std::vector<MainWindow::WindowOp>& MainWindow::window_ops() {
    const OpBody size = [](const OpCall& c) -> OpResult {
        int w = 0;
        int h = 0;
        gtk_window_get_size(c.window, &w, &h);
        return c.size_json(w, h);
    };
    const OpBody position = [](const OpCall& c) -> OpResult {
        int x = 0;
        int y = 0;
        gtk_window_get_position(c.window, &x, &y);
        return c.position_json(x, y);
    };
    static const std::vector<WindowOp> ops = {
        // Actions
        {"minimize", window_call<gtk_window_iconify>},
        {"close", window_call<gtk_window_close>},
        {"start_dragging",
         [](const OpCall& c) -> OpResult {
             if (GdkDevice* pointer = c.pointer()) {
                 int x = 0;
                 int y = 0;
                 gdk_device_get_position(pointer, nullptr, &x, &y);
                 gtk_window_begin_move_drag(c.window, 1, x, y, gtk_get_current_event_time());
             }
             return nullptr;
         }},
        {"maximize", window_call<gtk_window_maximize>},
        {"unmaximize", window_call<gtk_window_unmaximize>},
        {"toggle_maximize",
         [](const OpCall& c) -> OpResult {
             if ((c.state & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
                 gtk_window_unmaximize(c.window);
             } else {
                 gtk_window_maximize(c.window);
             }
             return nullptr;
         }},
        {"center",
         [](const OpCall& c) -> OpResult {
             c.self.centre();
             return nullptr;
         }},
        {"set_fullscreen",
         [](const OpCall& c) -> OpResult {
             auto on = c.flag_value();
             if (!on) return util::fail(on.error());
             if (*on) {
                 gtk_window_fullscreen(c.window);
             } else {
                 gtk_window_unfullscreen(c.window);
             }
             return nullptr;
         }},
        {"set_resizable",
         [](const OpCall& c) -> OpResult {
             auto on = c.flag_value();
             if (!on) return util::fail(on.error());
             c.self.set_resizable(*on);
             return nullptr;
         }},
        {"set_size",
         [](const OpCall& c) -> OpResult {
             const int w = c.dimension("width");
             const int h = c.dimension("height");
             if (w == 0 || h == 0) return util::fail("invalid args `width` for command `set_size`: expected a size");
             // The smallest size holds whether the window is fixed or not.
             MainWindow& self = c.self;
             self.set_logical_size(std::max(w, self.min_width_), std::max(h, self.min_height_));
             return nullptr;
         }},
        // Questions
        {"inner_size", size},
        {"outer_size", size},
        {"inner_position", position},
        {"outer_position", position},
        {"scale_factor", [](const OpCall& c) -> OpResult { return c.scale; }},
        {"title",
         [](const OpCall& c) -> OpResult {
             const char* title = gtk_window_get_title(c.window);
             return util::lossy_utf8(title != nullptr ? title : "");
         }},
        {"theme",
         [](const OpCall& /*c*/) -> OpResult {
             gboolean dark = FALSE;
             g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
             return dark != FALSE ? "dark" : "light";
         }},
        {"is_fullscreen", [](const OpCall& c) -> OpResult { return (c.state & GDK_WINDOW_STATE_FULLSCREEN) != 0; }},
        {"is_maximized", [](const OpCall& c) -> OpResult { return (c.state & GDK_WINDOW_STATE_MAXIMIZED) != 0; }},
        {"is_minimized", [](const OpCall& c) -> OpResult { return (c.state & GDK_WINDOW_STATE_ICONIFIED) != 0; }},
        {"is_focused", [](const OpCall& c) -> OpResult { return gtk_window_is_active(c.window) != FALSE; }},
        {"is_decorated", [](const OpCall& c) -> OpResult { return gtk_window_get_decorated(c.window) != FALSE; }},
        {"is_resizable", [](const OpCall& c) -> OpResult { return c.self.resizable_; }},
        {"is_maximizable", [](const OpCall& c) -> OpResult { return c.self.config_.maximizable; }},
        {"is_minimizable", [](const OpCall& c) -> OpResult { return c.self.config_.minimizable; }},
        {"is_closable", [](const OpCall& c) -> OpResult { return gtk_window_get_deletable(c.window) != FALSE; }},
        {"is_visible", [](const OpCall& c) -> OpResult { return gtk_widget_get_visible(c.widget) != FALSE; }},
        {"current_monitor", [](const OpCall& c) -> OpResult { return monitor_json(c.self.monitor()); }},
        {"primary_monitor",
         [](const OpCall& c) -> OpResult {
             return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(c.widget)));
         }},
        {"available_monitors",
         [](const OpCall& c) -> OpResult {
             GdkDisplay* display = gtk_widget_get_display(c.widget);
             util::Json all = util::Json::array();
             for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
                 all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
             }
             return all;
         }},
        {"cursor_position",
         [](const OpCall& c) -> OpResult {
             int x = 0;
             int y = 0;
             if (GdkDevice* pointer = c.pointer()) gdk_device_get_position(pointer, nullptr, &x, &y);
             return c.position_json(x, y);
         }},
    };
    return ops;
}

void MainWindow::window_op(const std::string& op, const util::Json& args, const std::shared_ptr<Reply>& reply) {
    const bool label_granted = window_op_granted(config_.granted_windows, config_.label);
    if (!label_granted || !window_op_granted(config_.granted_ops, op)) return reply->reject(acl_refusal(op));
    if (window_ == nullptr) return reply->resolve(nullptr);
    const auto& ops = window_ops();
    const auto row = std::find_if(ops.begin(), ops.end(), [&](const WindowOp& r) { return r.name == op; });
    // Granted in the table but unknown to this host.
    if (row == ops.end()) return reply->reject(acl_refusal(op));
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
    const OpCall call{*this, op, args, window_, widget, state, gtk_widget_get_scale_factor(widget)};
    auto answer = row->body(call);
    if (!answer) return reply->reject(answer.error());
    reply->resolve(*answer);
}

gboolean MainWindow::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) noexcept {
    auto* w = static_cast<MainWindow*>(self);
    try {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* raw = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        const std::string uri = raw != nullptr ? raw : "";
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        // A link the player clicked, or a new window the player's click opened; never a script on its own: a
        // script's a.click() is a clicked link too, but it carries no gesture of the player.
        const bool click =
            webkit_navigation_action_is_user_gesture(action) != FALSE &&
            (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || new_window);
        switch (navigation_verdict(uri, click, new_window)) {
            case Navigation::Allow:
                return FALSE;
            case Navigation::OpenOutside: {
                auto opened = w->handle_.open_url(uri);
                if (!opened) util::log_line("open_url: " + opened.error());
                break;
            }
            case Navigation::Refuse:
                util::log_line("navigation: refused uri=" + util::debug_str(uri));
                break;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    } catch (...) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

}  // namespace host
