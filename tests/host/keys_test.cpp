// A quick typist at the sign-in gate of the real window: the keys typed through the X server and the clicks between
// them reach the page in the order they were made, so the gateway is asked with exactly what was typed, also while
// the page's frames are slow.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop.hpp"
#include "scenario.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using hosttest::Desktop;
using hosttest::Session;
using hosttest::TestHandle;
using testing_support::FakeHttpServer;
using testing_support::run_program;

constexpr const char* kName = "Neyra7Quick";
constexpr const char* kPassword = "s3cret-Pass!";

// The gate as the player meets it, and the same with every frame of the page made slow (as a loaded machine or
// a heavy scene makes it): the key events then wait in line behind the frames.
struct TypingCase {
    const char* name;
    int frame_ms;  // extra work in every frame of the page; 0 leaves the page as it is
};
constexpr TypingCase kCases[] = {{"Gate", 0}, {"SlowFrames", 45}};

TEST(HostKeys, TypedNameAndPasswordReachTheGatewayAsTypedBeforeTheClickAfterThem) {
    for (const TypingCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Desktop desktop(1920, 1080, false);
        hosttest::expect_scenario_passes(desktop, std::string("Typing") + c.name, "keys: ");
    }
}

// Types the name and the password through the X server while the main loop runs, clicking into each field first and
// on SIGN IN last, and answers the body of the sign-in request the gateway received.
void type_and_sign_in(int frame_ms) {
    FakeHttpServer gw;
    hosttest::route_signed_in(gw, "tok-keys");

    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(hosttest::scenario_dir()));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(hosttest::collect_errors_until_started(s, 20000));
    ASSERT_TRUE(s.js("(await import('/js/state.js')).SAVE.onboarded = {" + std::string(kName) +
                     ": 1}; document.getElementById('liServer').value = '" + gw.host() + "'; return 1;")
                    .ok);
    if (frame_ms > 0) {
        ASSERT_TRUE(s.js("(function slow() { const until = performance.now() + " + std::to_string(frame_ms) +
                         "; while (performance.now() < until) {} requestAnimationFrame(slow); })(); return 1;")
                        .ok);
    }

    int wx = 0;
    int wy = 0;
    gtk_window_get_position(s.window().gtk_window(), &wx, &wy);
    auto centre = [&](const char* id) {
        const util::Json r = s.js("const r = document.getElementById('" + std::string(id) +
                                  "').getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
                                  "Math.round(r.top + r.height / 2)];")
                                 .json();
        return std::vector<std::string>{std::to_string(wx + r[0].get<int>()), std::to_string(wy + r[1].get<int>())};
    };
    const auto user = centre("liUser");
    const auto pass = centre("liPass");
    const auto go = centre("liGo");

    // The player's hand: each step starts as soon as the one before it is done, with nothing waiting between them
    // but the typing delay (xdotool's "type" takes every word after it, so each step is a run of its own).
    const auto at = [](const std::vector<std::string>& xy) {
        return "xdotool mousemove " + xy[0] + " " + xy[1] + " click 1";
    };
    const std::string hand_script = at(user) + " && sleep 0.3 && xdotool type --delay 33 '" + kName + "' && " +
                                    at(pass) + " && xdotool type --delay 33 '" + kPassword + "' && " + at(go);
    const std::vector<std::string> argv = {"bash", "-c", hand_script};
    std::atomic<bool> typed{false};
    testing_support::RunResult typing;
    std::thread hand([&] {
        typing = run_program(argv, {}, 60);
        typed = true;
    });
    const bool done = Session::spin_until([&] { return typed.load(); }, 70000);
    hand.join();
    ASSERT_TRUE(done);
    ASSERT_EQ(typing.status, 0) << typing.err;

    std::string body;
    const bool asked = Session::spin_until(
        [&] {
            for (const auto& r : gw.requests()) {
                if (r.target == "/common/login/check.jhtml") body = r.body;
            }
            return !body.empty();
        },
        30000);
    const util::Json fields =
        s.js("return [document.getElementById('liUser').value, document.getElementById('liPass').value.length];")
            .json();
    std::printf("keys: frame_ms=%d sign-in body=%s fields=%s\n", frame_ms, asked ? "sent" : "none",
                util::dump(fields).c_str());
    ASSERT_TRUE(asked) << "no sign-in reached the gateway; fields: " << fields;
    EXPECT_EQ(body, std::string("screenName=") + kName + "&password=s3cret-Pass%21") << fields;
}

TEST(HostScenario, DISABLED_TypingGate) { type_and_sign_in(0); }
TEST(HostScenario, DISABLED_TypingSlowFrames) { type_and_sign_in(kCases[1].frame_ms); }

}  // namespace
