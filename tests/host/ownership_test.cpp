// The host holds what GLib, GTK and WebKit hand it in owning holders (host/gobject.hpp), never releasing by hand:
// a release written out by hand is one early return away from a leak, or from a second release. And what it holds
// it lets go of: hundreds of bridge commands, scheme requests, page loads, folder choosers and secret-store calls in
// the real window leave no more descriptors open, threads running or GObject instances alive than the first did.
#include <glib-object.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop.hpp"
#include "scenario.hpp"
#include "support/fake_gateway.hpp"
#include "support/held.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hosttest::Desktop;
using hosttest::scenario_dir;
using hosttest::Session;
using hosttest::TestHandle;

TEST(HostOwnership, SourcesReleaseOnlyThroughTheirHolders) {
    // A call of a release function; the holders name them as template arguments, not as calls.
    const std::regex release(
        R"(\b(g_object_unref|g_bytes_unref|g_free|g_error_free|g_variant_unref|g_strfreev|secret_password_free|)"
        R"(webkit_\w+_unref|jsc_\w+_unref|soup_\w+_unref)\s*\()");
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::path(QV_SOURCE_DIR) / "src" / "host")) {
        const fs::path& p = entry.path();
        if (p.filename() == "gobject.hpp" || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
        std::ifstream in(p);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::smatch m;
            if (std::regex_search(line, m, release))
                found.push_back(p.filename().string() + ":" + std::to_string(n) + " " + m[1].str());
        }
    }
    std::ostringstream list;
    for (const std::string& f : found) list << "\n  " << f;
    EXPECT_TRUE(found.empty()) << "released by hand:" << list.str();
}

// ---- what the host lets go of ---------------------------------------------------------------------------------

// Live instances of GObject types, counted by the types themselves: the instance counts GObject keeps only in
// debugging builds of GLib, which a distribution does not ship. Each type without subtypes whose class exists gets
// its `constructed` and `finalize` wrapped; a subtype made later inherits the wrappers and counts as its nearest
// wrapped ancestor. Only types without subtypes are wrapped, so a chain-up never meets a wrapper twice. Objects
// made before `install` are not counted, at their end either. Installed once, for the rest of the process.
class InstanceCounts {
public:
    static InstanceCounts& get() {
        static InstanceCounts counts;
        return counts;
    }
    // The counts by type name, of the objects made since `install` and still alive.
    [[nodiscard]] std::map<std::string, long> live() const {
        std::map<std::string, long> out;
        for (const auto& [type, slot] : slots_) {
            const long n = slot->live.load();
            if (n != 0) out[g_type_name(type)] = n;
        }
        return out;
    }
    [[nodiscard]] long made() const { return made_.load(); }
    void install() {
        if (installed_) return;
        installed_ = true;
        collect(G_TYPE_OBJECT);
        for (auto& [type, slot] : slots_) {
            auto* klass = static_cast<GObjectClass*>(g_type_class_peek(type));
            klass->constructed = on_constructed;
            klass->finalize = on_finalize;
        }
    }

private:
    struct Slot {
        void (*constructed)(GObject*) = nullptr;
        void (*finalize)(GObject*) = nullptr;
        std::atomic<long> live{0};
    };

    void collect(GType type) {
        guint kids = 0;
        GType* children = g_type_children(type, &kids);
        for (guint i = 0; i < kids; ++i) collect(children[i]);
        g_free(children);
        auto* klass = static_cast<GObjectClass*>(g_type_class_peek(type));
        if (kids != 0 || klass == nullptr || G_TYPE_IS_ABSTRACT(type) != FALSE) return;
        auto slot = std::make_unique<Slot>();
        slot->constructed = klass->constructed;
        slot->finalize = klass->finalize;
        slots_.emplace(type, std::move(slot));
    }
    // The wrapped type an object counts as: its own, or its nearest wrapped ancestor's.
    Slot& slot_of(GObject* object) {
        for (GType t = G_OBJECT_TYPE(object); t != 0; t = g_type_parent(t)) {
            const auto it = slots_.find(t);
            if (it != slots_.end()) return *it->second;
        }
        std::abort();  // only wrapped classes and their subclasses call in here
    }
    static GQuark counted() {
        static const GQuark quark = g_quark_from_static_string("held-test-counted");
        return quark;
    }
    static void on_constructed(GObject* object) noexcept {
        Slot& slot = get().slot_of(object);
        if (slot.constructed != nullptr) slot.constructed(object);
        g_object_set_qdata(object, counted(), GINT_TO_POINTER(1));
        ++slot.live;
        ++get().made_;
    }
    static void on_finalize(GObject* object) noexcept {
        Slot& slot = get().slot_of(object);
        if (g_object_get_qdata(object, counted()) != nullptr) --slot.live;
        slot.finalize(object);
    }

    // Filled once before any class is changed, read-only after: safe from every thread that makes objects.
    std::map<GType, std::unique_ptr<Slot>> slots_;
    bool installed_ = false;
    std::atomic<long> made_{0};
};

// What the scenario's process holds: descriptors and threads as the kernel counts them, and the live instances of
// GObject types as `InstanceCounts` counts them.
struct Held {
    std::size_t fds = 0;
    std::size_t threads = 0;
    long objects = 0;
    long made = 0;  // objects counted since the counts were installed, alive or not
    std::map<std::string, long> by_type;
    std::set<std::string> fd_targets;
    std::map<std::string, int> thread_names;
};

// Types named in `not_ours` are left out of the objects. Descriptors of kernel status files are left out: the web
// engine's memory monitor opens its /proc and cgroup files once, some seconds into a run, and keeps them.
Held held_now(const std::set<std::string>& not_ours) {
    Held h;
    h.threads = testing_support::live_threads();
    h.by_type = InstanceCounts::get().live();
    for (const std::string& type : not_ours) h.by_type.erase(type);
    for (const auto& [type, n] : h.by_type) h.objects += n;
    h.made = InstanceCounts::get().made();
    std::error_code task_ec;
    for (auto it = fs::directory_iterator("/proc/self/task", task_ec); !task_ec && it != fs::directory_iterator();
         it.increment(task_ec)) {
        std::string name = testing_support::read_file(it->path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        ++h.thread_names[name];
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).string();
        if (target.starts_with("/proc/") || target.starts_with("/sys/")) continue;
        ++h.fds;
        h.fd_targets.insert(target);
    }
    return h;
}

// What may be left beyond the first round's: a connection kept for the next request, the web engine's connections
// to a web process it keeps ready or has not yet let go of, an idle worker thread, the objects of the one page or
// request still being finished. Idle pool threads end some 15 s after their last job: the wait for the counts to
// settle is longer.
constexpr std::size_t kFdSlack = 16;
constexpr std::size_t kThreadSlack = 4;
constexpr long kObjectSlack = 40;

bool within_slack(const Held& now, const Held& before) {
    return now.fds <= before.fds + kFdSlack && now.threads <= before.threads + kThreadSlack &&
           now.objects <= before.objects + kObjectSlack;
}

// The types whose live instances grew most, for the failure's text.
std::string grown_types(const Held& before, const Held& after) {
    std::vector<std::pair<long, std::string>> grown;
    for (const auto& [type, n] : after.by_type) {
        const auto it = before.by_type.find(type);
        const long was = it == before.by_type.end() ? 0 : it->second;
        if (n > was) grown.emplace_back(n - was, type);
    }
    std::sort(grown.rbegin(), grown.rend());
    std::string text;
    for (std::size_t i = 0; i < grown.size() && i < 8; ++i)
        text += " " + grown[i].second + " +" + std::to_string(grown[i].first);
    return text;
}

// Runs `once` a first time (what the first use brings for good: caches, a worker pool, the web process's
// connections), then `rounds` times more, and fails when what the process holds grew beyond the slack.
void expect_nothing_more_held(const char* what, int rounds, const std::function<bool()>& once,
                              const std::set<std::string>& not_ours = {}) {
    ASSERT_TRUE(once()) << what << ": the first round failed";
    Session::spin_for(500);
    InstanceCounts::get().install();
    const Held before = held_now(not_ours);
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(once()) << what << ": round " << i << " failed";
    Held after;
    Session::spin_until(
        [&] {
            after = held_now(not_ours);
            return within_slack(after, before);
        },
        50000);
    std::string opened;
    for (const std::string& t : after.fd_targets) {
        if (!before.fd_targets.contains(t)) opened += " " + t;
    }
    std::string started;
    for (const auto& [name, n] : after.thread_names) {
        const auto it = before.thread_names.find(name);
        const int was = it == before.thread_names.end() ? 0 : it->second;
        if (n > was) started += " " + name + " +" + std::to_string(n - was);
    }
    std::printf(
        "held: %s, %d rounds: descriptors %zu -> %zu, threads %zu -> %zu, objects alive %ld -> %ld (%ld made), "
        "new descriptors:%s, more threads:%s\n",
        what, rounds, before.fds, after.fds, before.threads, after.threads, before.objects, after.objects,
        after.made - before.made, opened.c_str(), started.c_str());
    // The counts see the objects of the work: otherwise the bound below would hold of nothing.
    EXPECT_GT(after.made - before.made, rounds) << what << ": no GObject counted";
    EXPECT_LE(after.fds, before.fds + kFdSlack) << what << ": descriptors left open, new targets:" << opened;
    EXPECT_LE(after.threads, before.threads + kThreadSlack) << what << ": threads left running";
    EXPECT_LE(after.objects, before.objects + kObjectSlack)
        << what << ": GObject instances left alive, most grown:" << grown_types(before, after);
}

// A page script's answer is `true`.
bool page_says_true(Session& s, const std::string& body) {
    const hosttest::JsResult r = s.js(body, 60000);
    EXPECT_TRUE(r.ok && r.text == "true") << r.text;
    return r.ok && r.text == "true";
}

void expect_scenario_passes(const std::string& name, bool keyring = false) {
    Desktop desktop(1280, 960, keyring);
    hosttest::expect_scenario_passes(desktop, name, "held: ");
}

TEST(HostHeld, BridgeCommands) { expect_scenario_passes("HeldByBridgeCommands"); }
TEST(HostHeld, SchemeRequests) { expect_scenario_passes("HeldBySchemeRequests"); }
TEST(HostHeld, PageLoads) { expect_scenario_passes("HeldByPageLoads"); }
TEST(HostHeld, FolderChoosers) { expect_scenario_passes("HeldByFolderChoosers"); }
TEST(HostHeld, SecretStoreCalls) { expect_scenario_passes("HeldBySecretStoreCalls", true); }

// Ten commands a round through the bridge: main-thread ones, pool ones that ask the gateway, a rejected name and
// rejected arguments.
TEST(HostScenario, DISABLED_HeldByBridgeCommands) {
    testing_support::FakeGateway gw;
    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(scenario_dir()));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.load_test_page("<!doctype html><title>test</title>"));
    const std::string round = R"(
        const b = window.__QV_BRIDGE__;
        const host = ')" + gw.host() +
                              R"(';
        const rejected = (p) => p.then(() => false, () => true);
        const got = [
            (await b.invoke('load', {})) !== null,
            (await b.invoke('menu_init', {})).found !== undefined,
            (await b.invoke('friends_list', {host, token: 't'})).ok === true,
            (await b.invoke('leaderboard', {host})).ok === true,
            (await b.invoke('party_get', {host, token: 't'})).ok === true,
            (await b.invoke('locate', {})) !== undefined,
            await rejected(b.invoke('news', {})),
            await rejected(b.invoke('friends_list', {})),
            await rejected(b.invoke('open_url', {url: 'file:///etc/passwd'})),
            (await b.invoke('xp_rates', {host})).ok === true,
        ];
        return got.every((x) => x);)";
    expect_nothing_more_held("bridge commands", 30, [&] { return page_says_true(s, round); });
}

// Ten requests a round to the two schemes: the app's page, modules and style sheet, a path the app answers with its
// page, a texture, a texture path outside the allowed folder, a missing texture and a system file (each refused alike).
TEST(HostScenario, DISABLED_HeldBySchemeRequests) {
    const fs::path dir = scenario_dir();
    ASSERT_FALSE(dir.empty());
    const fs::path texture = dir / "clone/game/Textures/stone.dds";
    testing_support::write_file(texture, std::string(100000, 't'));
    testing_support::write_file(dir / "clone/outside.txt", "not a texture");
    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(dir));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.load_test_page("<!doctype html><title>test</title>"));
    const std::string round = R"(
        const b = window.__QV_BRIDGE__;
        const status = async (url) => { try { const r = await fetch(url); await r.arrayBuffer(); return r.status; }
                                        catch (e) { return 'failed'; } };
        const got = [
            await status('qv://localhost/index.html'), await status('qv://localhost/main.js'),
            await status('qv://localhost/styles.css'), await status('qv://localhost/no-such-file.js'),
            await status(b.fileUrl(')" +
                              texture.string() + R"(')),
            await status(b.fileUrl(')" +
                              texture.string() + R"(')),
            await status(b.fileUrl(')" +
                              (dir / "clone/outside.txt").string() + R"(')),
            await status(b.fileUrl(')" +
                              (dir / "clone/game/Textures/none.dds").string() + R"(')),
            await status('qv://localhost/index.html'), await status(b.fileUrl('/etc/passwd')),
        ];
        const want = JSON.stringify([200, 200, 200, 200, 200, 200, 403, 403, 200, 403]);
        if (JSON.stringify(got) !== want) console.log('scheme answers ' + JSON.stringify(got));
        return JSON.stringify(got) === want;)";
    expect_nothing_more_held("scheme requests", 30, [&] { return page_says_true(s, round); });
}

// The launcher's own page loaded again and again: each load runs its start-up and its first commands.
TEST(HostScenario, DISABLED_HeldByPageLoads) {
    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(scenario_dir()));
    ASSERT_TRUE(s.ready());
    WebKitWebView* view = s.window().web_view();
    expect_nothing_more_held("page loads", 200, [&] {
        webkit_web_view_reload(view);
        Session::spin_for(20);
        return Session::spin_until([&] { return webkit_web_view_is_loading(view) == 0; }, 30000) &&
               page_says_true(s, "return typeof window.__QV_BRIDGE__ === 'object';");
    });
}

// The real folder chooser, asked for from a job's thread as a command asks for it, opened and cancelled.
TEST(HostScenario, DISABLED_HeldByFolderChoosers) {
    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(scenario_dir()));
    ASSERT_TRUE(s.ready());
    auto open_dialog = []() -> GtkWidget* {
        GList* all = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* l = all; l != nullptr; l = l->next) {
            auto* w = static_cast<GtkWidget*>(l->data);
            if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) != FALSE) found = w;
        }
        g_list_free(all);
        return found;
    };
    expect_nothing_more_held(
        "folder choosers", 150,
        [&] {
            std::packaged_task<std::optional<std::string>()> ask(
                [&handle] { return handle.HostHandle::choose_folder(); });
            std::future<std::optional<std::string>> answer = ask.get_future();
            std::thread job(std::move(ask));
            GtkWidget* dialog = nullptr;
            const bool shown = Session::spin_until([&] { return (dialog = open_dialog()) != nullptr; }, 20000);
            if (shown) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            const bool answered = Session::spin_until(
                [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
            if (!answered && dialog != nullptr) gtk_widget_destroy(dialog);  // lets the job end before it is joined
            job.join();
            EXPECT_TRUE(shown) << "no chooser showed";
            return shown && answered && !answer.get().has_value();
        },
        {// GTK 3.24's chooser leaves icon pixbufs behind, more the longer it was open, also when a bare
         // GtkFileChooserNative is opened and released on the main thread; counted again once a GTK release drops
         // them.
         "GdkPixbuf"});
}

// The page's three token operations against the desktop's real keyring.
TEST(HostScenario, DISABLED_HeldBySecretStoreCalls) {
    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(scenario_dir()));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.load_test_page("<!doctype html><title>test</title>"));
    const std::string round = R"(
        const b = window.__QV_BRIDGE__;
        await b.tokenSet('tok-held-1');
        const stored = await b.tokenGet();
        await b.tokenClear();
        const cleared = await b.tokenGet();
        return stored === 'tok-held-1' && (cleared === null || cleared === undefined || cleared === '');)";
    expect_nothing_more_held("secret-store calls", 60, [&] { return page_says_true(s, round); });
}

}  // namespace
