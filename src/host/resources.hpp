// The compiled-in bundle: the page's files under ui/ and the application configuration under config/.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/gobject.hpp"
#include "util/result.hpp"

namespace host {

// A file of the page by its key ("/index.html"); null when there is none.
Bytes ui_file(std::string_view key);
// A file of the configuration ("window.json", "icons/32x32.png"); null when there is none.
Bytes config_file(std::string_view name);

// Window `main` and what the page may ask of it, as config/ declares them.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = true;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = true;
    bool closable = true;
    bool decorations = false;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool zoom_hotkeys = false;
    std::string icon;
    // Window operations granted to the page, and the window labels the grants apply to.
    std::vector<std::string> granted_ops;
    std::vector<std::string> granted_windows;
};

util::Result<WindowConfig> load_window_config();

}  // namespace host
