// The scenario side: the window opened in this process, script run in its page with bounded waits.
#include "scenario.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <regex>

#include "desktop.hpp"
#include "host/resources.hpp"
#include "host/rules.hpp"
#include "lib/runtime.hpp"
#include "support/temp_dir.hpp"

namespace hosttest {

namespace {
// A scenario's output goes to a file, where stdout is buffered in large blocks: a scenario killed at its time limit
// would take what it printed with it. Written line by line, its progress so far reaches the test that ran it.
const bool kScenarioLinesFlushed = [] {
    if (std::getenv(kScenarioDirVar) != nullptr) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return true;
}();

// A scenario's process ends as the launcher's does once its window is gone: the page's last commands may still be
// in gateway requests on the pool, and the exit-time teardown would run under them.
class EndsAsTheLauncher : public testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest& unit) override { lib::end_process(unit.Passed() ? 0 : 1); }
};
const bool kScenarioEndsAsTheLauncher = [] {
    if (std::getenv(kScenarioDirVar) != nullptr)
        testing::UnitTest::GetInstance()->listeners().Append(new EndsAsTheLauncher);
    return true;
}();
}  // namespace

std::optional<std::string> TestHandle::choose_folder() {
    for (int i = 0; i < events_first; ++i) {
        emit("sync-progress",
             util::OJson(util::Progress{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(events_first),
                                        "f" + std::to_string(i)}));
    }
    if (folder.empty()) return std::nullopt;
    return folder;
}

util::Status TestHandle::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return util::ok();
}

std::vector<std::string> TestHandle::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

util::Json JsResult::json() const {
    if (!ok) return nullptr;
    return util::Json::parse(text, nullptr, false);
}

namespace {

struct JsCall {
    bool done = false;
    JsResult result;
};

void on_js_done(GObject* source, GAsyncResult* res, gpointer data) noexcept {
    auto* call = static_cast<JsCall*>(data);
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
    if (value == nullptr) {
        call->result = {false, err != nullptr ? err->message : "no value"};
        if (err != nullptr) g_error_free(err);
    } else {
        gchar* json = jsc_value_is_undefined(value) != 0 ? nullptr : jsc_value_to_json(value, 0);
        call->result = {true, json != nullptr ? json : "null"};
        g_free(json);
        g_object_unref(value);
    }
    call->done = true;
}

}  // namespace

Session::Session(TestHandle& handle, const host::WindowOptions& options) {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        ADD_FAILURE() << "no display";
        return;
    }
    auto config = host::load_window_config();
    if (!config) {
        ADD_FAILURE() << config.error();
        return;
    }
    window_ = std::make_unique<host::MainWindow>(*config, options, handle);
    window_->show();
    ready_ = spin_until(
        [&] {
            WebKitWebView* v = window_->web_view();
            return v != nullptr && (webkit_web_view_is_loading(v) == 0) && webkit_web_view_get_uri(v) != nullptr;
        },
        60000);
    // The bridge exists before any of the page's scripts run; waiting for it also waits for the first paint.
    ready_ = ready_ && js("return typeof window.__QV_BRIDGE__;", 30000).text == "\"object\"";
    spin_for(300);
}

bool Session::load_test_page(const std::string& html) {
    if (!window_ || window_->web_view() == nullptr) return false;
    WebKitWebView* v = window_->web_view();
    webkit_web_view_load_html(v, html.c_str(), "qv://localhost/__test__");
    spin_for(50);
    if (!spin_until([&] { return webkit_web_view_is_loading(v) == 0; }, 30000)) return false;
    return js("return location.pathname + ':' + typeof window.__QV_BRIDGE__;").text == "\"/__test__:object\"";
}

Session::~Session() {
    window_.reset();
    spin_for(50);
}

bool Session::spin_until(const std::function<bool()>& done, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // A ticking source so that a blocking iteration wakes up to look at the clock; at the lowest priority, so that
    // it never stands before the sources that do the work.
    const guint tick = g_timeout_add_full(
        G_PRIORITY_LOW, 20, [](gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    while (!done() && Clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        // One iteration dispatches only the ready sources of the highest priority. When `done` is slow (it runs a
        // program, as x_geometry does), sources of a higher priority are ready again at every check, and the web
        // view's messages, of a lower one, would wait until the loop ends: so everything ready runs between two
        // checks, within a bounded slice.
        const auto slice = Clock::now() + std::chrono::milliseconds(50);
        while (g_main_context_pending(nullptr) != FALSE && Clock::now() < slice)
            g_main_context_iteration(nullptr, FALSE);
    }
    g_source_remove(tick);
    return done();
}

void Session::spin_for(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    spin_until([&] { return std::chrono::steady_clock::now() >= until; }, ms + 100);
}

JsResult Session::js(const std::string& body, int timeout_ms) {
    if (!window_ || window_->web_view() == nullptr) return {false, "no web view"};
    // The call's state lives until its callback ran: a late answer must not write into a dead frame.
    auto* call = new JsCall;
    webkit_web_view_call_async_javascript_function(window_->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_js_done, call);
    if (!spin_until([&] { return call->done; }, timeout_ms)) return {false, "timed out: " + body};  // leaks `call`
    JsResult r = call->result;
    delete call;
    return r;
}

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
    return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

GDBusConnection* own_bus_connection() {
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn == nullptr) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
    }
    return conn;
}

Geometry x_geometry(const std::string& title) {
    auto r = testing_support::run_program({"xwininfo", "-name", title}, {}, 10);
    Geometry g;
    std::smatch m;
    auto grab = [&](const char* label, int& out) {
        if (std::regex_search(r.out, m, std::regex(std::string(label) + R"(:\s+(-?\d+))"))) out = std::stoi(m[1]);
    };
    grab("Absolute upper-left X", g.x);
    grab("Absolute upper-left Y", g.y);
    grab("Width", g.width);
    grab("Height", g.height);
    return g;
}

host::WindowOptions scenario_window(const std::filesystem::path& home) {
    host::WindowOptions options;
    options.textures = host::texture_scope(home / "clone");
    options.data_dirs = host::web_data_dirs();
    options.console_to_stdout = true;
    return options;
}

void route_signed_in(testing_support::FakeHttpServer& gw, const std::string& token) {
    using testing_support::FakeReply;
    gw.route("POST", "/common/login/check.jhtml",
             FakeReply::text(R"(<r loggedIn="true" screenName="Deyro"/>)", 200, "text/xml"));
    gw.route("POST", "/session/login", FakeReply::json(util::Json{{"ok", true}, {"token", token}}.dump()));
}

bool collect_errors_until_started(Session& s, int timeout_ms) {
    s.js(R"(window.__errs = [];
        window.addEventListener('error', (e) => window.__errs.push(String(e.message)));
        window.addEventListener('unhandledrejection', (e) => window.__errs.push(String(e.reason)));
        return 1;)");
    return Session::spin_until(
        [&] { return s.js("return document.getElementById('version').textContent;").json() != "Quellmoor Vantor"; },
        timeout_ms);
}

std::filesystem::path screenshot(Session& s, const std::string& name) {
    using testing_support::run_program;
    const std::filesystem::path dir = std::filesystem::path(QV_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / name;
    int w = 0;
    int h = 0;
    gtk_window_get_size(s.window().gtk_window(), &w, &h);
    int x = 0;
    int y = 0;
    gtk_window_get_position(s.window().gtk_window(), &x, &y);
    const std::string probe =
        std::to_string(w / 2) + "x1+" + std::to_string(x + w / 4) + "+" + std::to_string(y + h / 2);
    s.js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;");
    for (int attempt = 0; attempt < 20; ++attempt) {
        Session::spin_for(300);
        auto r = run_program({"import", "-window", "root", file.string()}, {}, 20);
        EXPECT_EQ(r.status, 0) << r.err;
        auto px =
            run_program({"convert", file.string(), "-crop", probe, "-depth", "8", "-unique-colors", "txt:-"}, {}, 20);
        // Until the page is drawn the window shows its plain ground, one colour and nothing else.
        const std::string ground = "#0B0910";
        const std::regex colour("#[0-9A-F]{6}\\b");
        const auto first = std::sregex_iterator(px.out.begin(), px.out.end(), colour);
        const bool plain = std::distance(first, std::sregex_iterator()) == 1 && first->str() == ground;
        if (!plain) break;
    }
    return file;
}

}  // namespace hosttest
