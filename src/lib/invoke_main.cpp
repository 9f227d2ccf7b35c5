// qv-invoke: runs one command through the real dispatcher with a recording handle.
//
//   qv-invoke COMMAND [JSON-ARGS]
//
// Answer on standard output (exit 0) or the rejection on standard error (exit 1); events and host
// operations as "event NAME PAYLOAD" and "host OPERATION ARGS" lines on standard error, in order.
// QV_INVOKE_MONITOR=WxH and QV_INVOKE_FOLDER=PATH set what the fake monitor and folder chooser answer;
// QV_INVOKE_OPEN_URL_ERROR makes the fake URL opener fail with that text.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>

#include "app/recording_handle.hpp"
#include "lib/registry.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"

namespace {
std::mutex g_err_mutex;

void err_line(const std::string& line) {
    std::lock_guard lock(g_err_mutex);
    std::cerr << line << '\n' << std::flush;
}

int invoke(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: qv-invoke COMMAND [JSON-ARGS]\n";
        return 2;
    }
    util::Json args = util::Json::object();
    if (argc == 3) {
        try {
            args = util::Json::parse(argv[2]);
        } catch (const std::exception& e) {
            std::cerr << "qv-invoke: the arguments are not JSON: " << e.what() << '\n';
            return 2;
        }
    }
    app::RecordingHandle handle(err_line);
    if (auto m = util::env_get("QV_INVOKE_MONITOR")) {
        unsigned w = 0;
        unsigned h = 0;
        if (std::sscanf(m->c_str(), "%ux%u", &w, &h) == 2) handle.monitor = util::MonitorSize{w, h};
    }
    handle.chosen_folder = util::env_get("QV_INVOKE_FOLDER");
    handle.open_url_error = util::env_get("QV_INVOKE_OPEN_URL_ERROR");

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int status = 1;
    bool done = false;
    lib::dispatch(argv[1], args, handle, [&](const lib::Answer& a) {
        if (a.resolved) {
            std::lock_guard lock(g_err_mutex);
            std::cout << a.text << '\n' << std::flush;
            status = 0;
        } else {
            err_line(a.text);
            status = 1;
        }
        done = true;
        g_main_loop_quit(loop);
    });
    if (!done) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return status;
}

}  // namespace

// Whatever escapes a command is a fault of this program: said on standard error, never an abort.
int main(int argc, char** argv) {
    try {
        return invoke(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv-invoke: unexpected exception: %s\n", e.what());
    } catch (...) {
        std::fputs("qv-invoke: unexpected exception\n", stderr);
    }
    return 1;
}
