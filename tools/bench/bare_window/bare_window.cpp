// The reference of the window benchmark: the least a GTK 3 + WebKitGTK 4.1 window takes to run one module of
// a custom scheme. One HTML page, one module that posts one message. Two lines "startup-mark NAME NANOSECONDS"
// (monotonic clock) go to standard output, as the launcher writes them: main-loop when the page is requested
// and the main loop starts, first-message when the message arrives. Everything else is left at the toolkit's
// defaults, so the launcher is measured against what the platform itself costs.
//
// With `--scene UI-FOLDER` it shows instead the launcher's background scene alone, the page's own scene module
// served from that folder, full-window on the page's ground colour: the reference of the idle benchmark, which
// sets the launcher's idle cost beside what the scene itself costs the web engine.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The window and the heading sit where the launcher's window and sign-in title do, so that the benchmark
// watches the same part of the screen for both.
constexpr int kWidth = 1456;
constexpr int kHeight = 910;

constexpr const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare window</title></head>"
    "<body style=\"margin:0;height:100vh;display:grid;place-items:center;background:#0b0d12\">"
    "<h1 style=\"margin:0;color:#d9b45a;font:900 22px serif;letter-spacing:0.12em\">BARE&#160;WINDOW</h1>"
    "<script type=\"module\" src=\"main.js\"></script></body></html>";
constexpr const char kModule[] = "window.webkit.messageHandlers.bench.postMessage('ready');\n";

constexpr const char kScenePage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare window</title><style>"
    "html,body{margin:0;height:100%;overflow:hidden;background:#0b0d12}.app{position:absolute;inset:0}"
    "#particles-canvas{position:absolute;inset:0;display:block;width:100%;height:100%;pointer-events:none}"
    "</style></head><body><div class=\"app\"><canvas id=\"particles-canvas\"></canvas></div>"
    "<script type=\"module\" src=\"scene.js\"></script></body></html>";
constexpr const char kSceneModule[] =
    "import { setParticleElement, startParticles } from './js/fx.js';\n"
    "setParticleElement('fire');\nstartParticles();\n"
    "window.webkit.messageHandlers.bench.postMessage('ready');\n";

// The folder the scene's files are served from; empty for the plain page.
std::string g_scene_root;

void answer(WebKitURISchemeRequest* request, const char* body, const char* type) {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(body)), type);
    g_object_unref(stream);
}

// A file of the scene's folder: module scripts as text/javascript, for the engine runs no module of another type.
void answer_file(WebKitURISchemeRequest* request, const std::string& path) {
    gchar* data = nullptr;
    gsize size = 0;
    if (path.find("..") != std::string::npos ||
        g_file_get_contents((g_scene_root + path).c_str(), &data, &size, nullptr) == FALSE) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    const bool script = path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0;
    GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     script ? "text/javascript" : "application/octet-stream");
    g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer /*data*/) noexcept {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string p = path != nullptr ? path : "";
    if (!g_scene_root.empty()) {
        if (p == "/scene.js") {
            answer(request, kSceneModule, "text/javascript");
        } else if (p.rfind("/js/", 0) == 0) {
            answer_file(request, p);
        } else {
            answer(request, kScenePage, "text/html");
        }
    } else if (p == "/main.js") {
        answer(request, kModule, "text/javascript");
    } else {
        answer(request, kPage, "text/html");
    }
}

void mark(const char* name) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("startup-mark %s %lld\n", name,
                static_cast<long long>(ts.tv_sec) * 1000000000LL + static_cast<long long>(ts.tv_nsec));
    std::fflush(stdout);
}

void on_message(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* /*result*/, gpointer /*data*/) noexcept {
    static bool seen = false;
    if (seen) return;
    seen = true;
    mark("first-message");
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc == 3 && std::strcmp(argv[1], "--scene") == 0) g_scene_root = argv[2];
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    mark("main-loop");
    gtk_main();
    return 0;
}
