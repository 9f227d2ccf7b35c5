// The real window under Xvfb with a private session bus: geometry, the page, the bridge, events, the texture
// scheme, notifications, and storage and token across a restart. Each test starts one desktop and runs a
// scenario of this binary inside it, so that every window gets a fresh process and display.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "desktop.hpp"
#include "host/rules.hpp"
#include "scenario.hpp"
#include "support/temp_dir.hpp"
#include "swapper.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using hosttest::Desktop;
using hosttest::expect_scenario_passes;
using hosttest::Geometry;
using hosttest::scenario_dir;
using hosttest::screenshot;
using hosttest::Session;
using hosttest::TestHandle;
using hosttest::x_geometry;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

// ---- helpers of the scenarios --------------------------------------------------------------------------------

host::WindowOptions options_in(const fs::path& dir) {
    host::WindowOptions o;
    o.textures = host::texture_scope(dir / "clone");
    o.data_dirs = host::web_data_dirs();
    o.console_to_stdout = true;
    return o;
}

void expect_window_on_screen(const std::string& title, Geometry want) {
    Geometry got = x_geometry(title);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    // Undecorated: the toolkit asks the window manager for no decorations at all.
    auto hints = run_program({"xprop", "-name", title, "_MOTIF_WM_HINTS"}, {}, 10);
    EXPECT_NE(hints.out.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints.out;
}

// A fake notification service on its own connection to the private bus.
class FakeNotifications {
public:
    explicit FakeNotifications(bool markup) : markup_(markup) {
        conn_ = hosttest::own_bus_connection();
        if (conn_ == nullptr) return;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        owner_ = g_bus_own_name_on_connection(
            conn_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) noexcept {
                static_cast<FakeNotifications*>(self)->owned = true;
            },
            nullptr, this, nullptr);
    }
    ~FakeNotifications() {
        if (owner_ != 0) g_bus_unown_name(owner_);
        if (conn_ != nullptr) g_object_unref(conn_);
    }

    struct Shown {
        std::string app, summary, body;
        guint32 replaces = 99;
    };
    std::vector<Shown> shown;
    bool owned = false;

private:
    static void on_call(GDBusConnection* /*unused*/, const gchar* /*unused*/, const gchar* /*unused*/,
                        const gchar* /*unused*/, const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                        gpointer self) noexcept {
        auto* fake = static_cast<FakeNotifications*>(self);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            const char* with[] = {"body", "body-markup", nullptr};
            const char* without[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", fake->markup_ ? with : without));
        } else if (g_strcmp0(method, "Notify") == 0) {
            const char* app = nullptr;
            const char* icon = nullptr;
            const char* summary = nullptr;
            const char* body = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                          &timeout);
            fake->shown.push_back({app, summary, body, replaces});
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", static_cast<guint32>(fake->shown.size())));
        } else {
            g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        }
    }

    static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
      <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    </interface></node>)";

    bool markup_;
    GDBusConnection* conn_ = nullptr;
    guint owner_ = 0;
};

constexpr const char* kTitle = "Quellmoor Vantor";

// Every colour of the window's pixels on the screen (upper-case "#RRGGBB"), photographed from outside.
std::set<std::string> window_colours(const Geometry& at, const std::string& name) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "test-artifacts";
    fs::create_directories(dir);
    const fs::path shot = dir / name;
    EXPECT_EQ(run_program({"import", "-window", "root", shot.string()}, {}, 30).status, 0);
    const std::string crop = std::to_string(at.width) + "x" + std::to_string(at.height) + "+" + std::to_string(at.x) +
                             "+" + std::to_string(at.y);
    auto r = run_program({"convert", shot.string(), "-crop", crop, "+repage", "-depth", "8", "-unique-colors", "txt:-"},
                         {}, 30);
    std::set<std::string> colours;
    const std::regex hex("#[0-9A-F]{6}\\b");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), hex); it != std::sregex_iterator(); ++it) {
        colours.insert(it->str());
    }
    return colours;
}

// A page slow to answer: its head holds the web engine for four seconds before any of it can be drawn, and then
// it has nothing of its own to draw.
constexpr const char* kSlowPage =
    "<!doctype html><title>slow</title><script>const until = Date.now() + 4000; while (Date.now() < until) {}"
    "</script>";

// The web engine's page process of this process's window, once the engine has started it; 0 before.
pid_t page_process() {
    const std::string parent = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream f(e.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // pid (name) state ppid ...: the name may hold blanks and parentheses.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        std::string ppid;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == "WebKitWebProces") {
            return static_cast<pid_t>(std::stoi(line.substr(0, open)));
        }
    }
    return 0;
}

// Runs `body` as an async function in the view's page and answers its value as JSON, or an error text.
std::string page_value(WebKitWebView* view, const std::string& body) {
    struct Call {
        bool done = false;
        std::string text;
    };
    auto* call = new Call;  // lives until its callback ran: a late answer must not write into a dead frame
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) noexcept {
            auto* c = static_cast<Call*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (v != nullptr) {
                gchar* json = jsc_value_to_json(v, 0);
                c->text = json != nullptr ? json : "null";
                g_free(json);
                g_object_unref(v);
            } else {
                c->text = std::string("error: ") + (err != nullptr ? err->message : "no value");
                if (err != nullptr) g_error_free(err);
            }
            c->done = true;
        },
        call);
    if (!Session::spin_until([&] { return call->done; }, 30000)) return "timed out";  // leaks `call`
    std::string text = call->text;
    delete call;
    return text;
}

// ---- the tests: each one desktop, one scenario ---------------------------------------------------------------

TEST(HostWindow, OnFullHdScreenWithPageBridgeEventsTexturesAndNotifications) {
    Desktop desktop(1920, 1080, false);
    expect_scenario_passes(desktop, "Main");
}

TEST(HostWindow, FitsASmallScreen) {
    Desktop desktop(1366, 768, false);
    expect_scenario_passes(desktop, "Small");
}

TEST(HostWindow, KeepsItsMinimumSizeWhateverThePageAsks) {
    Desktop desktop(1920, 1080, false);
    expect_scenario_passes(desktop, "Minimum");
}

TEST(HostWindow, ServesNoTexturesWhenTheirFolderLinksOutOfTheGameFolder) {
    Desktop desktop(1920, 1080, false);
    expect_scenario_passes(desktop, "LinkedTextures");
}

TEST(HostWindow, StorageAndTokenSurviveRestart) {
    Desktop desktop(1920, 1080, true);
    auto o = desktop.run_scenario("Restart");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(read_file(desktop.root() / "round"), "2") << o.output;
    // The restart really started the program again: a second round's page read what the first wrote.
    EXPECT_NE(o.output.find("round 1: restarting"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("round 2: checked"), std::string::npos) << o.output;
}

TEST(HostWindow, ShowsThePageGroundFromItsFirstFrame) {
    Desktop desktop(1920, 1080, false);
    expect_scenario_passes(desktop, "Ground");
}

TEST(HostWindow, ShowsThePageAgainWhenItsProcessDiesBeforeTheFirstLoad) {
    Desktop desktop(1920, 1080, false);
    expect_scenario_passes(desktop, "EarlyCrash");
}

// ---- the scenarios, run only by the tests above ----------------------------------------------------------------

TEST(HostScenario, DISABLED_Main) {
    const fs::path dir = scenario_dir();
    ASSERT_FALSE(dir.empty());
    const fs::path tex = dir / "clone/game/Textures";
    write_file(tex / "ui/button.png", "PNGDATA");
    write_file(dir / "clone/game/Textures2/x.png", "sibling");
    write_file(dir / "clone/game/Other/x.png", "sibling");
    write_file(dir / "secret.png", "outside");
    fs::create_symlink(dir / "secret.png", tex / "link.png");
    write_file(dir / "outside/there.png", "outside");
    fs::create_symlink(dir / "outside", tex / "out");
    fs::create_symlink(dir / "no-such-file.png", tex / "gone.png");
    fs::create_symlink(tex / "ui/button.png", tex / "inner-link.png");
    ASSERT_EQ(::mkfifo((tex / "pipe.png").c_str(), 0600), 0);
    write_file(dir / "picked/OrvaneMP.exe", "MZ");

    FakeNotifications notifications(true);
    TestHandle handle({"test_host"});
    handle.folder = (dir / "picked").string();
    handle.events_first = 25;
    Session s(handle, options_in(dir));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(Session::spin_until([&] { return notifications.owned; }, 20000));

    // Window: the configured title and size, centred on the 1920x1080 screen, undecorated.
    expect_window_on_screen(kTitle, {232, 85, 1456, 910});
    EXPECT_FALSE(gtk_window_get_decorated(s.window().gtk_window()));
    EXPECT_FALSE(gtk_window_get_resizable(s.window().gtk_window()));

    // The page comes from the app origin.
    EXPECT_EQ(s.js("return location.protocol + '//' + location.host;").json(), "qv://localhost");

    // A command round trip, and the dispatcher's rejections as plain strings.
    auto menu = s.js("return await window.__QV_BRIDGE__.invoke('menu_init', {});").json();
    EXPECT_EQ(menu, util::Json::parse(R"({"found":false,"game_dir":null,"textures_dir":null,"host":""})")) << menu;
    const std::string rejection = R"(
        try { await window.__QV_BRIDGE__.invoke(CMD, ARGS); return 'resolved'; }
        catch (e) { return {type: typeof e, error: e instanceof Error, text: e}; })";
    auto reject = [&](const std::string& cmd, const std::string& args) {
        std::string body = std::regex_replace(rejection, std::regex("CMD"), "'" + cmd + "'");
        body = std::regex_replace(body, std::regex("ARGS"), args);
        return s.js(body).json();
    };
    EXPECT_EQ(reject("news", "{}"),
              util::Json::parse(R"({"type":"string","error":false,"text":"Command news not found"})"));
    EXPECT_EQ(reject("open_url", "{}")["text"],
              "invalid args `url` for command `open_url`: command open_url missing required key url");
    EXPECT_EQ(reject("open_url", "{url: 'file:///etc/passwd'}")["text"], "Not allowed to open url file:///etc/passwd");
    EXPECT_TRUE(handle.opened().empty());

    // Progress events sent by a job reach the page before the job's answer, all of them, in order.
    auto progress = s.js(R"(
        const B = window.__QV_BRIDGE__, seen = [];
        let shape = null;
        const unlisten = await B.listen('sync-progress', (e) => { shape = shape || e; seen.push(e.payload.done); });
        const answer = await B.invoke('locate');
        const before = seen.length;
        unlisten();
        return {answer, before, seen, shape};)")
                        .json();
    EXPECT_EQ(progress["answer"], (dir / "picked").string());
    EXPECT_EQ(progress["before"], 25);
    std::vector<int> want(25);
    for (int i = 0; i < 25; ++i) want[i] = i;
    EXPECT_EQ(progress["seen"], util::Json(want));
    EXPECT_EQ(progress["shape"],
              util::Json::parse(R"({"event":"sync-progress","payload":{"done":0,"file":"f0","total":25}})"));

    // Window operations: granted ones work, the rest is refused with the framework's text.
    auto ops = s.js(R"(
        const W = window.__QV_BRIDGE__.currentWindow(), out = {};
        const text = async (p) => { try { await p; return 'ok'; } catch (e) { return e; } };
        out.size = await W.innerSize();
        out.resizable = await W.call('is_resizable');
        out.title = await text(W.call('set_title', {title: 'x'}));
        out.show = await text(W.call('show'));
        out.focus = await text(W.call('set_focus'));
        out.center = await text(W.center());
        return out;)")
                   .json();
    EXPECT_EQ(ops["size"], util::Json::parse(R"({"height":910,"width":1456})"));
    EXPECT_EQ(ops["resizable"], false);
    EXPECT_EQ(ops["title"], "Command set_title not allowed by ACL");
    EXPECT_EQ(ops["show"], "Command show not allowed by ACL");
    EXPECT_EQ(ops["focus"], "Command set_focus not allowed by ACL");
    EXPECT_EQ(ops["center"], "ok");

    // Granted operations with arguments they cannot take: refused with the text of the argument at fault, and the
    // window left as it was.
    auto refused = s.js(R"(
        const W = window.__QV_BRIDGE__.currentWindow();
        const text = async (p) => { try { await p; return 'ok'; } catch (e) { return e; } };
        return [
            await text(W.setSize({width: 0.99, height: 800})),
            await text(W.setSize({width: 1300, height: 16385})),
            await text(W.setSize({width: 1300})),
            await text(W.call('set_size', {width: '1300', height: 800})),
            await text(W.call('set_fullscreen', {value: 1})),
            await text(W.call('set_resizable', {})),
            await text(W.call('set_resizable', 'yes')),
            await W.innerSize(),
            await W.isFullscreen(),
            await W.call('is_resizable'),
        ];)")
                       .json();
    EXPECT_EQ(refused, util::Json::parse(R"([
        "invalid args `width` for command `set_size`: expected a size",
        "invalid args `width` for command `set_size`: expected a size",
        "invalid args `width` for command `set_size`: expected a size",
        "invalid args `width` for command `set_size`: expected a size",
        "invalid args `value` for command `set_fullscreen`: expected a boolean",
        "invalid args `value` for command `set_resizable`: expected a boolean",
        "invalid args `value` for command `set_resizable`: expected a boolean",
        {"height": 910, "width": 1456}, false, false])"));

    // Navigation stays on the app origin.
    s.js("location.href = 'https://example.invalid/away'; return 1;");
    Session::spin_for(400);
    EXPECT_EQ(s.js("return location.protocol;").json(), "qv:");

    // No secret store on this bus: storing the token is refused, and the page hears of it; the log says so without
    // the token; a lookup answers "no token" instead of hanging.
    auto stored = s.js(R"(
        try { await window.__QV_BRIDGE__.tokenSet('tok-7c1e-unsaved'); return 'resolved'; }
        catch (e) { return {type: typeof e, text: e}; })")
                      .json();
    // The bus's own word for a name nobody holds, passed on as the store's refusal.
    const std::string unserved = "The name org.freedesktop.secrets was not provided by any .service files";
    EXPECT_EQ(stored, (util::Json{{"type", "string"}, {"text", unserved}})) << stored;
    EXPECT_EQ(s.js("return await window.__QV_BRIDGE__.tokenGet();").json(), nullptr);
    const std::string log = read_file(*util::app_home() / "launcher.log");
    EXPECT_NE(log.find("token: store failed error=" + unserved + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-7c1e-unsaved"), std::string::npos) << log;
    EXPECT_NE(log.find("Z navigation: refused uri=\"https://example.invalid/away\"\n"), std::string::npos) << log;

    // os_notify reaches the notification service with the title and the body, escaped for a markup service.
    EXPECT_EQ(s.js("return await window.__QV_BRIDGE__.invoke('os_notify', {title: 'Friend request', body: "
                   "'<b>Deyro</b> & co'});")
                  .json(),
              nullptr);
    ASSERT_TRUE(Session::spin_until([&] { return !notifications.shown.empty(); }, 20000));
    EXPECT_EQ(notifications.shown[0].summary, "Friend request");
    EXPECT_EQ(notifications.shown[0].body, "&lt;b&gt;Deyro&lt;/b&gt; &amp; co");
    EXPECT_EQ(notifications.shown[0].app, "Quellmoor Vantor");
    EXPECT_EQ(notifications.shown[0].replaces, 0U);

    const fs::path shot = screenshot(s, "host-window-1920x1080.png");
    EXPECT_GT(fs::file_size(shot), 1000U);

    // A web link the player clicks goes to the desktop's handler; nothing a script clicks or opens on its own
    // goes anywhere. The scripts are a page's own (run by the engine's API, a script would carry a gesture).
    ASSERT_TRUE(s.load_test_page(R"(<!doctype html><title>test</title><script>
        const click = (href, blank) => {
            const a = document.createElement('a');
            a.href = href;
            if (blank) a.target = '_blank';
            document.body.appendChild(a);
            a.click();
            a.remove();
        };
        addEventListener('load', () => {
            click('https://example.org/news', true);
            click('https://example.org/same-window', false);
            click('mailto:team@example.org?subject=Hi', false);
            click('file:///etc/passwd', false);
            window.open('https://example.org/popup');
            setTimeout(() => { click('https://example.org/later', true); window.__clicked = true; }, 0);
        });</script>)"));
    ASSERT_TRUE(s.spin_until([&] { return s.js("return window.__clicked === true;").json() == true; }, 10000));
    Session::spin_for(400);
    EXPECT_EQ(handle.opened(), std::vector<std::string>{}) << "a script's own clicks reach no opener";
    // The player's clicks, through the X server: a link over the whole page, clicked in the window's middle.
    auto real_click = [&](const std::string& href, bool new_window) {
        s.js("const a = document.createElement('a'); a.id = 'clickMe'; a.href = '" + href + "';" +
             (new_window ? "a.target = '_blank';" : "") +
             "a.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:block';"
             "document.body.appendChild(a);"
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;");
        auto r = run_program({"xdotool", "mousemove", "960", "540", "click", "1"}, {}, 10);
        EXPECT_EQ(r.status, 0) << r.err;
        Session::spin_for(400);
        s.js("document.getElementById('clickMe').remove(); return 1;");
    };
    real_click("https://example.org/clicked", false);
    real_click("https://example.org/clicked-new", true);
    real_click("mailto:team@example.org?subject=Hi&ATTACH=/etc/passwd", false);
    real_click("mailto:team@example.org?subject=Hi", false);
    ASSERT_TRUE(s.spin_until([&] { return handle.opened().size() >= 3; }, 5000)) << handle.opened().size();
    EXPECT_EQ(handle.opened(),
              (std::vector<std::string>{"https://example.org/clicked", "https://example.org/clicked-new",
                                        "mailto:team@example.org?subject=Hi"}));
    EXPECT_EQ(s.js("return location.pathname;").json(), "/__test__");

    // The texture scheme: a file inside the folder 200, everything else one and the same refusal. Checked from a
    // test page of the app origin, so that whatever content policy the real page declares plays no part.
    const std::string t = tex.string();
    const std::string d = dir.string();
    auto status_of = [&](const std::string& url_expr) {
        return s
            .js("const r = await fetch(" + url_expr +
                "); return [r.status, r.headers.get('content-type'), await r.text()];")
            .json();
    };
    auto in = status_of("window.__QV_BRIDGE__.fileUrl('" + t + "/ui/button.png')");
    EXPECT_EQ(in, util::Json::parse(R"([200,"image/png","PNGDATA"])"));
    // Names the address must carry encoded, each reaching the very file it names through the engine's own parsing
    // of the bridge's address.
    for (const char* name :
         {"menu bg.png", "100%.png", "%41.png", "x#y.png", "why?.png", "caf\u00e9.png", "\U0001F642.png",
          "a+b&c=d;e,f:g@h$.png", "it's (1)~!*-_.png", "back\\slash.png", "..dots...png"}) {
        write_file(tex / "hard" / name, std::string("file ") + name);
        const std::string expr = "window.__QV_BRIDGE__.fileUrl(" + util::dump(util::Json(t + "/hard/" + name)) + ")";
        EXPECT_EQ(status_of(expr), (util::Json{200, "image/png", std::string("file ") + name})) << name;
    }
    const util::Json refusal = util::Json::parse(R"([403,"text/plain",""])");
    for (const std::string& url : {
             "window.__QV_BRIDGE__.fileUrl('" + t + "/../../../secret.png')",
             "'qv-file://localhost" + t + "%2F..%2F..%2F..%2Fsecret.png'",
             "window.__QV_BRIDGE__.fileUrl('" + t + "/link.png')",
             "window.__QV_BRIDGE__.fileUrl('" + t + "/gone.png')",
             "window.__QV_BRIDGE__.fileUrl('" + t + "/inner-link.png')",
             "window.__QV_BRIDGE__.fileUrl('" + d + "/clone/game/Textures2/x.png')",
             "window.__QV_BRIDGE__.fileUrl('" + d + "/clone/game/Other/x.png')",
             "window.__QV_BRIDGE__.fileUrl('" + t + "/out/there.png')",
             "window.__QV_BRIDGE__.fileUrl('" + t + "/out/missing.png')",
             "window.__QV_BRIDGE__.fileUrl('" + t + "/missing.png')",
             "window.__QV_BRIDGE__.fileUrl('" + t + "/ui')",
         }) {
        EXPECT_EQ(status_of(url), refusal) << url;
    }
    // A FIFO is refused at once: if the main thread ever waited for its other end, a writer arrives after 5 s.
    {
        std::mutex m;
        std::condition_variable cv;
        bool answered = false;
        bool wrote = false;
        std::thread writer([&] {
            std::unique_lock lock(m);
            if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered; })) return;
            util::Fd w(::open((tex / "pipe.png").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (w.fd >= 0) wrote = ::write(w.fd, "FIFO", 4) == 4;
        });
        const util::Json fifo = status_of("window.__QV_BRIDGE__.fileUrl('" + t + "/pipe.png')");
        {
            std::lock_guard lock(m);
            answered = true;
        }
        cv.notify_one();
        writer.join();
        EXPECT_EQ(fifo, refusal);
        EXPECT_FALSE(wrote) << "the window waited for the FIFO's writer";
    }

    // A name swapped between a file inside, a link out and a FIFO while the page asks for it: the file inside or the
    // refusal, nothing else, and the main thread never waits on the FIFO (its writer's bytes would be served).
    {
        hosttest::Swapper swapper(tex, "swap.png");
        ASSERT_TRUE(swapper.made());
        const util::Json seen = s.js("const url = window.__QV_BRIDGE__.fileUrl('" + t +
                                         "/swap.png'); const seen = {};"
                                         "for (let i = 0; i < 500; i++) {"
                                         "  const r = await fetch(url); const k = r.status + ' ' + (await r.text());"
                                         "  seen[k] = (seen[k] || 0) + 1; }"
                                         "return seen;",
                                     120000)
                                    .json();
        swapper.stop();
        ASSERT_TRUE(seen.is_object()) << seen;
        for (const auto& [answer, count] : seen.items()) {
            EXPECT_TRUE(answer == "200 inside" || answer == "403 ") << seen;
        }
        EXPECT_TRUE(seen.contains("200 inside")) << seen;
    }

    // The app scheme: scripts as text/javascript, unknown paths answer the page.
    EXPECT_EQ(s.js("const r = await fetch('/main.js'); return [r.status, r.headers.get('content-type')];").json(),
              util::Json::parse(R"([200,"text/javascript"])"));
    EXPECT_EQ(s.js("const r = await fetch('/no/such/view'); return r.headers.get('content-type');").json(),
              "text/html");
    // Only the app origin's own host is served.
    EXPECT_EQ(s.js("const r = await fetch('qv://other/main.js'); return [r.status, await r.text()];").json(),
              util::Json::parse(R"([404, ""])"));
    // Each texture refusal is logged with the path asked for and why, in the page's words for neither.
    const std::string texture_log = read_file(*util::app_home() / "launcher.log");
    for (const std::string& line : {
             "Z texture: refused path=\"" + t + "/missing.png\" error=No such file or directory (os error 2)\n",
             "Z texture: refused path=\"" + t + "/link.png\" error=Too many levels of symbolic links (os error 40)\n",
             "Z texture: refused path=\"" + t + "/pipe.png\" error=not a regular file\n",
             "Z texture: refused path=\"" + d + "/clone/game/Other/x.png\" error=outside the texture folder\n",
         }) {
        EXPECT_NE(texture_log.find(line), std::string::npos) << line << texture_log;
    }

    // A document of another origin (here the engine's empty one) reaches the message handler too, and is answered
    // with the refusal alone: no command runs for it.
    webkit_web_view_load_html(s.window().web_view(), "<!doctype html><title>blank</title>", "about:blank");
    ASSERT_TRUE(s.spin_until([&] { return s.js("return location.href;").json() == "about:blank"; }, 10000));
    EXPECT_EQ(s.js("const raw = await window.webkit.messageHandlers.qv.postMessage("
                   "'{\"kind\":\"invoke\",\"cmd\":\"open_url\",\"args\":{\"url\":\"https://example.org/x\"}}');"
                   "return [typeof window.__QV_BRIDGE__, JSON.parse(raw)];")
                  .json(),
              util::Json::parse(
                  R"(["undefined", {"ok": false, "error": "the bridge answers only the launcher's own page"}])"));
    EXPECT_EQ(handle.opened().size(), 3U) << "a command of another origin ran";
}

TEST(HostScenario, DISABLED_Ground) {
    ASSERT_NE(gtk_init_check(nullptr, nullptr), FALSE);
    auto config = host::load_window_config();
    ASSERT_TRUE(config) << config.error();
    TestHandle handle({"test_host"});
    host::MainWindow w(*config, options_in(scenario_dir()), handle);
    bool drawn = false;
    g_signal_connect_after(w.gtk_window(), "draw",
                           G_CALLBACK(+[](GtkWidget* /*widget*/, cairo_t* /*cr*/, gpointer flag) noexcept -> gboolean {
                               *static_cast<bool*>(flag) = true;
                               return FALSE;
                           }),
                           &drawn);
    w.show();
    // In place of the launcher's page, before any of it was asked for.
    webkit_web_view_load_html(w.web_view(), kSlowPage, "qv://localhost/__slow__");
    const auto spin_until = [](const std::function<bool()>& done, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (g_main_context_iteration(nullptr, FALSE) == FALSE) g_usleep(2000);
        }
        return done();
    };
    ASSERT_TRUE(spin_until([&] { return drawn; }, 20000)) << "the window was never drawn";
    const Geometry at = x_geometry(kTitle);
    ASSERT_EQ(at, (Geometry{232, 85, 1456, 910}));

    // From the window's first frame on, while the web engine starts and the page holds it, and once the page is
    // there: the page's ground, never the toolkit's grey or the engine's white.
    const std::string ground = "#0B0910";
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(window_colours(at, "window-ground-" + std::to_string(i) + ".png"), std::set<std::string>{ground});
        spin_until([] { return false; }, 150);
    }
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(w.web_view()); }, 30000));
    spin_until([] { return false; }, 1000);
    EXPECT_EQ(window_colours(at, "window-ground-page.png"), std::set<std::string>{ground});
}

TEST(HostScenario, DISABLED_EarlyCrash) {
    ASSERT_NE(gtk_init_check(nullptr, nullptr), FALSE);
    auto config = host::load_window_config();
    ASSERT_TRUE(config) << config.error();
    TestHandle handle({"test_host"});
    host::MainWindow w(*config, options_in(scenario_dir()), handle);
    struct Watch {
        int starts = 0;
        int ends = 0;
        pid_t killed = 0;
        bool committed = false;
    } watch;
    // The page's first load has begun and nothing of it is served yet (the answer needs this loop): its process
    // dies now, as a crash of the engine at start-up would end it.
    g_signal_connect(w.web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
                         auto* m = static_cast<Watch*>(data);
                         if (event != WEBKIT_LOAD_STARTED || m->starts++ > 0) return;
                         WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view);
                         m->committed = webkit_back_forward_list_get_current_item(history) != nullptr;
                         m->killed = page_process();
                         if (m->killed > 0) ::kill(m->killed, SIGKILL);
                     }),
                     &watch);
    g_signal_connect(w.web_view(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* /*view*/, WebKitWebProcessTerminationReason /*reason*/,
                                    gpointer data) noexcept { ++static_cast<Watch*>(data)->ends; }),
                     &watch);
    w.show();
    ASSERT_TRUE(Session::spin_until([&] { return watch.ends > 0; }, 60000)) << "the page's process never ended";
    ASSERT_GT(watch.killed, 0) << "no page process was found when the first load began";
    ASSERT_FALSE(watch.committed) << "the page was already there when its process was killed";

    // Back in a new process: the page's document, its bridge, its start-up.
    WebKitWebView* view = w.web_view();
    EXPECT_TRUE(Session::spin_until(
        [&] {
            const char* title = webkit_web_view_get_title(view);
            return webkit_web_view_is_loading(view) == FALSE && title != nullptr && std::string(title) == kTitle;
        },
        60000))
        << "the page never came back; uri="
        << (webkit_web_view_get_uri(view) != nullptr ? webkit_web_view_get_uri(view) : "(none)");
    EXPECT_TRUE(Session::spin_until(
        [&] {
            return page_value(view, "return typeof window.__QV_BRIDGE__ + ' ' + !!document.getElementById('login');") ==
                   "\"object true\"";
        },
        30000));
    EXPECT_EQ(watch.ends, 1) << "the page's new process ended too";
}

TEST(HostScenario, DISABLED_Small) {
    TestHandle handle({"test_host"});
    Session s(handle, options_in(scenario_dir()));
    ASSERT_TRUE(s.ready());
    // 1366x768: the target is 1326x648, centred.
    expect_window_on_screen(kTitle, {20, 60, 1326, 648});
    screenshot(s, "host-window-1366x768.png");
    // The configured smallest size (1180x740) is higher than the fitted one: made resizable and asked for less,
    // the window goes down to the fitted height, not back up past the screen's room to the configured one.
    const auto done = s.js(
        "const W = window.__QV_BRIDGE__.currentWindow();"
        "await W.setResizable(true); await W.setSize({width: 50, height: 30}); return null;");
    ASSERT_TRUE(done.ok) << done.text;
    Geometry got;
    Session::spin_until(
        [&] {
            got = x_geometry(kTitle);
            return got.width == 1180 && got.height == 648;
        },
        10000);
    EXPECT_EQ(got.width, 1180) << got;
    EXPECT_EQ(got.height, 648) << got;
}

TEST(HostScenario, DISABLED_Minimum) {
    TestHandle handle({"test_host"});
    Session s(handle, options_in(scenario_dir()));
    ASSERT_TRUE(s.ready());
    // Each row runs its window operations in order on the window the rows before left; the window then has at
    // least the smallest size, as the X server sees it.
    // A refused size is refused with its text, and leaves the window as it was.
    constexpr const char* kNoSize = "invalid args `width` for command `set_size`: expected a size";
    struct Row {
        const char* name;
        const char* ops;
        int width, height;
        const char* refusal;
    };
    const Row rows[] = {
        {"fixed, asked for 50x30", "await W.setSize({width: 50, height: 30});", 1180, 740, nullptr},
        {"fixed, asked for a size above the smallest", "await W.setSize({width: 1300, height: 800});", 1300, 800,
         nullptr},
        {"resizable, asked for 50x30", "await W.setResizable(true); await W.setSize({width: 50, height: 30});", 1180,
         740, nullptr},
        {"fixed again after that", "await W.setResizable(false);", 1180, 740, nullptr},
        {"fixed again at a larger size, then asked for 50x30",
         "await W.setResizable(true); await W.setSize({width: 1400, height: 900}); await W.setResizable(false);"
         "await W.setSize({width: 50, height: 30});",
         1180, 740, nullptr},
        {"fixed, asked for one pixel below on one side", "await W.setSize({width: 1600, height: 739});", 1600, 740,
         nullptr},
        // The edges of a size the page may ask for: 1 is taken (and raised to the smallest size), less is refused;
        // 16384 is taken, one more refused.
        {"fixed, asked for 1x1", "await W.setSize({width: 1300, height: 800}); await W.setSize({width: 1, height: 1});",
         1180, 740, nullptr},
        {"fixed, asked for a width below 1",
         "await W.setSize({width: 1300, height: 800}); await W.setSize({width: 0.99, height: 900});", 1300, 800,
         kNoSize},
        {"fixed, asked for one past the largest width", "await W.setSize({width: 16385, height: 900});", 1300, 800,
         kNoSize},
        {"fixed, asked for one past the largest height", "await W.setSize({width: 1400, height: 16385});", 1300, 800,
         kNoSize},
        {"fixed, asked for the largest width", "await W.setSize({width: 16384, height: 800});", 16384, 800, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto done = s.js(std::string("const W = window.__QV_BRIDGE__.currentWindow();"
                                           "try {") +
                               row.ops + "} catch (e) { return e; } return null;");
        ASSERT_TRUE(done.ok) << done.text;
        EXPECT_EQ(done.json(), row.refusal != nullptr ? util::Json(row.refusal) : util::Json(nullptr));
        Geometry got;
        Session::spin_until(
            [&] {
                got = x_geometry(kTitle);
                return got.width == row.width && got.height == row.height;
            },
            10000);
        EXPECT_EQ(got.width, row.width) << got;
        EXPECT_EQ(got.height, row.height) << got;
        auto inner = s.js("return await window.__QV_BRIDGE__.currentWindow().innerSize();").json();
        EXPECT_EQ(inner, (util::Json{{"height", row.height}, {"width", row.width}})) << inner;
    }
}

TEST(HostScenario, DISABLED_LinkedTextures) {
    // The clone's game/Textures is a link to the home folder, where a key lies.
    const fs::path dir = scenario_dir();
    ASSERT_FALSE(dir.empty());
    write_file(dir / "home-like/.ssh/id_ed25519", "KEY");
    write_file(dir / "home-like/picture.png", "PNG");
    fs::create_directories(dir / "clone/game");
    fs::create_symlink(dir / "home-like", dir / "clone/game/Textures");
    TestHandle handle({"test_host"});
    Session s(handle, options_in(dir));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.load_test_page("<!doctype html><title>test</title>"));
    const std::string t = (dir / "clone/game/Textures").string();
    const std::string h = (dir / "home-like").string();
    auto seen = s.js("const out = [];"
                     "for (const f of ['" +
                     t + "/.ssh/id_ed25519', '" + t + "/picture.png', '" + t + "/missing.png', '" + h +
                     "/.ssh/id_ed25519']) {"
                     "  const r = await fetch(window.__QV_BRIDGE__.fileUrl(f)); out.push([r.status, await r.text()]); }"
                     "return out;")
                    .json();
    EXPECT_EQ(seen, util::Json::parse(R"([[403, ""], [403, ""], [403, ""], [403, ""]])")) << seen;
}

TEST(HostScenario, DISABLED_Restart) {
    const fs::path dir = scenario_dir();
    ASSERT_FALSE(dir.empty());
    const fs::path round = dir / "round";
    const bool first = !fs::exists(round);
    std::vector<std::string> args;
    for (const auto& a : {std::string("--gtest_filter=HostScenario.DISABLED_Restart"),
                          std::string("--gtest_also_run_disabled_tests")}) {
        args.push_back(a);
    }
    args.insert(args.begin(), fs::read_symlink("/proc/self/exe").string());
    TestHandle handle(args);
    Session s(handle, options_in(dir));
    ASSERT_TRUE(s.ready());
    if (first) {
        write_file(round, "1");
        EXPECT_EQ(s.js(R"(
            localStorage.setItem('qv.test', 'kept across restarts');
            await window.__QV_BRIDGE__.tokenSet('tok-3f9a');
            return await window.__QV_BRIDGE__.tokenGet();)")
                      .json(),
                  "tok-3f9a");
        std::printf("round 1: restarting\n");
        std::fflush(stdout);
        // Never settles: the program starts again with the same arguments in this very process.
        s.js("window.__QV_BRIDGE__.invoke('restart'); return 1;");
        Session::spin_for(30000);
        FAIL() << "restart did not replace the process";
    }
    EXPECT_EQ(read_file(round), "1");
    auto seen = s.js(R"(
        const all = [];
        for (let i = 0; i < localStorage.length; i++) all.push(localStorage.getItem(localStorage.key(i)));
        return {kept: localStorage.getItem('qv.test'), token: await window.__QV_BRIDGE__.tokenGet(),
                leaked: all.some((v) => String(v).includes('tok-3f9a'))};)")
                    .json();
    EXPECT_EQ(seen["kept"], "kept across restarts");
    EXPECT_EQ(seen["token"], "tok-3f9a");
    EXPECT_EQ(seen["leaked"], false);
    // Cleared, it stays cleared.
    EXPECT_EQ(s.js("await window.__QV_BRIDGE__.tokenClear(); return await window.__QV_BRIDGE__.tokenGet();").json(),
              nullptr);
    write_file(round, "2");
    std::printf("round 2: checked\n");
}

}  // namespace
