// Window mode: the GTK main loop with window `main` showing the embedded page.
#include "host/window_main.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "host/host_handle.hpp"
#include "host/main_window.hpp"
#include "host/resources.hpp"
#include "host/startup_marks.hpp"
#ifdef QV_TESTING
#include "util/env.hpp"
#endif
#include "util/fs.hpp"
#include "util/game_dirs.hpp"

namespace host {

namespace {

// The clone's texture folder, fixed for this run: a clone made later is allowed from the next start on.
std::optional<TextureScope> textures_at_start() {
    try {
        if (auto game = install::resolve_game_dir()) return texture_scope(*game);
    } catch (...) {
        // No game folder: the page may load no files.
    }
    return std::nullopt;
}

}  // namespace

int window_main(const std::vector<std::string>& args) {
    startup_marks_init();
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fprintf(stderr, "running the application failed: cannot open the display\n");
        return 101;
    }
    auto config = load_window_config();
    if (!config) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                     config.error().c_str());
        return 101;
    }
    // The handle outlives every job the window starts: jobs may still hold it while the process ends.
    auto* handle = new HostHandle(args);  // NOLINT(cppcoreguidelines-owning-memory): lives for the process
    WindowOptions options;
    options.textures = textures_at_start();
    options.data_dirs = web_data_dirs();
#ifdef QV_TESTING
    // Test builds open the page at a fragment of their choice, e.g. QV_PAGE_FRAGMENT=#/menu/login.
    if (auto fragment = util::env_get("QV_PAGE_FRAGMENT")) options.fragment = *fragment;
#endif
    if (!options.data_dirs) util::log_line("window: no home folder; the page's storage lasts for this run only");
    auto* window = new MainWindow(*config, options, *handle);  // NOLINT(cppcoreguidelines-owning-memory)
    g_signal_connect(window->gtk_window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    window->show();
    startup_mark(StartupMark::MainLoop);
    gtk_main();
    return 0;
}

}  // namespace host
