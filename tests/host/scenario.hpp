// Inside a scenario process: the real window on the test's desktop, and a way to run script in its page.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/host_handle.hpp"
#include "host/main_window.hpp"
#include "support/fake_http_server.hpp"
#include "util/json.hpp"

namespace hosttest {

// The real handle with two desktop services replaced: the folder chooser (no one clicks in a test) and the
// desktop's URL handler (there is none on the test desktop).
class TestHandle : public host::HostHandle {
public:
    using host::HostHandle::HostHandle;
    std::optional<std::string> choose_folder() override;
    util::Status open_url(const std::string& url) override;
    [[nodiscard]] std::vector<std::string> opened() const;

    // What the chooser answers, and how many "sync-progress" events it sends through the real event path first.
    std::string folder;
    int events_first = 0;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

struct JsResult {
    bool ok = false;
    std::string text;  // the JSON of the value, or the error message
    [[nodiscard]] util::Json json() const;
};

class Session {
public:
    // Opens the window with the program's configuration and waits until the page and its bridge are there.
    Session(TestHandle& handle, const host::WindowOptions& options);
    ~Session();

    // Runs `body` as an async function in the page and waits for its value, at most `timeout_ms`.
    JsResult js(const std::string& body, int timeout_ms = 30000);
    // Iterates the main loop until `done` holds or the time is up; answers `done()`.
    static bool spin_until(const std::function<bool()>& done, int timeout_ms);
    static void spin_for(int ms);
    // Replaces the page with `html` at an address of the app origin, without the page's own content policy.
    bool load_test_page(const std::string& html);

    [[nodiscard]] bool ready() const { return ready_; }
    host::MainWindow& window() { return *window_; }

private:
    std::unique_ptr<host::MainWindow> window_;
    bool ready_ = false;
};

// The window as the program opens it for a scenario's home: the clone's textures under `home`, the web
// engine's folders, and the page's console on standard output.
host::WindowOptions scenario_window(const std::filesystem::path& home);

// The gateway of a player whom the gate signs in as "Deyro": the old site's check says signed in and the
// session login hands out `token`.
void route_signed_in(testing_support::FakeHttpServer& gw, const std::string& token);

// Has the page collect the errors it throws or logs from now on in `window.__errs`, then waits until start-up
// is over (`load` has answered: the version line carries the program version); answers whether it was.
bool collect_errors_until_started(Session& s, int timeout_ms);

// A connection of its own to the desktop's session bus, as another program there opens one (to own a service's
// name); null, with the calling test failed, when there is none.
GDBusConnection* own_bus_connection();

// Where the X server places a window and how large it is, asked from outside the toolkit.
struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool operator==(const Geometry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Geometry& g);
Geometry x_geometry(const std::string& title);

// Photographs the whole screen into the build's test-artifacts folder once the page shows: the first paint of
// a software-rendered view can trail the page's frames, and until then the window shows the page's plain
// ground, so the picture is retaken until the middle band of the window holds more than that colour.
std::filesystem::path screenshot(Session& s, const std::string& name);

}  // namespace hosttest
