// Lookups in the compiled-in bundle and the reading of the window configuration.
#include "host/resources.hpp"

#include <gio/gio.h>

#include <mutex>

#include "util/json.hpp"

// Reads files from the GResource bundle and turns two of its JSON files into one WindowConfig.
// Both public file getters prefix their argument and go through lookup, which registers the bundle
// first, so callers need no set-up call. load_window_config parses its inputs through config_json
// and reports every failure it detects, from an absent file to a wrongly typed key, as a failed
// Result.
extern "C" void qv_resources_register_resource(void);

namespace host {

namespace {

void ensure_registered() {
    // The flag makes registration happen once even when several threads make their first lookup
    // together.
    static std::once_flag once;
    std::call_once(once, [] { qv_resources_register_resource(); });
}

Bytes lookup(const std::string& path) {
    ensure_registered();
    // The null error argument discards the reason, so a missing path simply yields null. The call
    // returns a new reference, which Bytes takes over.
    GBytes* b = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    return Bytes(b);
}

std::optional<util::Json> config_json(std::string_view name) {
    Bytes b = config_file(name);
    if (!b) return std::nullopt;
    gsize n = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(b.get(), &n));
    // The final false turns parse exceptions off: bad JSON, or an empty file, comes back as a
    // discarded value and ends as nullopt. The view is only valid while b lives.
    util::Json j = util::Json::parse(std::string_view(data, n), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

}  // namespace

Bytes ui_file(std::string_view key) {
    // Without the leading slash, "index.html" would be looked up as "/qv/uiindex.html".
    if (!key.starts_with('/')) return nullptr;
    return lookup("/qv/ui" + std::string(key));
}

Bytes config_file(std::string_view name) { return lookup("/qv/config/" + std::string(name)); }

util::Result<WindowConfig> load_window_config() {
    auto window = config_json("window.json");
    auto grants = config_json("permissions.json");
    if (!window || !grants) return util::fail("the application configuration is missing or unreadable");
    try {
        // This points into *window, so window must outlive its use. If several entries are
        // labelled main, the last one wins.
        const util::Json* w = nullptr;
        for (const util::Json& entry : window->at("windows")) {
            if (entry.value("label", "") == "main") w = &entry;
        }
        if (w == nullptr) return util::fail("the application configuration declares no window main");
        WindowConfig c;
        c.label = w->at("label").get<std::string>();
        // Keys read with at() are required and throw when absent; value() falls back only for an
        // absent key and still throws on a wrong type. These fallbacks override the member
        // defaults of WindowConfig: a missing "resizable" gives true here.
        c.url = w->value("url", "index.html");
        c.title = w->at("title").get<std::string>();
        c.width = w->at("width").get<int>();
        c.height = w->at("height").get<int>();
        c.min_width = w->value("minWidth", 0);
        c.min_height = w->value("minHeight", 0);
        c.center = w->value("center", true);
        c.resizable = w->value("resizable", true);
        c.maximizable = w->value("maximizable", true);
        c.minimizable = w->value("minimizable", true);
        c.closable = w->value("closable", true);
        c.decorations = w->value("decorations", true);
        c.visible = w->value("visible", true);
        c.focus = w->value("focus", true);
        c.fullscreen = w->value("fullscreen", false);
        c.zoom_hotkeys = w->value("zoomHotkeysEnabled", false);
        c.icon = w->value("icon", "");
        c.granted_ops = grants->at("window").get<std::vector<std::string>>();
        c.granted_windows = grants->at("windows").get<std::vector<std::string>>();
        return c;
    } catch (const std::exception& e) {
        return util::fail(std::string("the application configuration is malformed: ") + e.what());
    }
}

}  // namespace host
