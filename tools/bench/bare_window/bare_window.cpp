// The reference of the window benchmark: the least a GTK 3 + WebKitGTK 4.1 window takes to run one module of
// a custom scheme. One HTML page, one module that posts one message. Two lines "startup-mark NAME NANOSECONDS"
// (monotonic clock) go to standard output, as the launcher writes them: main-loop when the page is requested
// and the main loop starts, first-message when the message arrives. Everything else is left at the toolkit's
// defaults, so the launcher is measured against what the platform itself costs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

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

void answer(WebKitURISchemeRequest* request, const char* body, const char* type) {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(body)), type);
    g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer /*data*/) noexcept {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path != nullptr && std::strcmp(path, "/main.js") == 0) {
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
