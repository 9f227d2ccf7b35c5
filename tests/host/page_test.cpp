// The launcher's own page in the real window under Xvfb: its modules start, the sign-in gate shows with the
// display typeface loaded and no script error, and a screenshot of it is kept for a look.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop.hpp"
#include "host/rules.hpp"
#include "scenario.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hosttest::Desktop;
using hosttest::screenshot;
using hosttest::Session;
using hosttest::TestHandle;
using testing_support::run_program;

// The checks are in the disabled test below, whose name after DISABLED_ is the scenario name
// passed here, so the two must be renamed together.
TEST(HostPage, StartsAndShowsTheSignInGate) {
    Desktop desktop(1920, 1080, false);
    hosttest::expect_scenario_passes(desktop, "Page");
}

// googletest skips a DISABLED_ test in an ordinary run, and the empty-folder check ends the body
// at once when no scenario folder is given.
TEST(HostScenario, DISABLED_Page) {
    const fs::path dir = hosttest::scenario_dir();
    ASSERT_FALSE(dir.empty());
    const host::WindowOptions options = hosttest::scenario_window(dir);
    TestHandle handle({"test_host"});
    Session s(handle, options);
    ASSERT_TRUE(s.ready());

    ASSERT_TRUE(hosttest::collect_errors_until_started(s, 15000));
    // Waiting for fonts.ready matters because fonts.check answers false while the face is still
    // loading. The gate counts as shown only at full opacity, so a gate still fading in fails.
    auto page = s.js(R"(
        await document.fonts.ready;
        const gate = document.getElementById('login');
        return {
            version: document.getElementById('version').textContent,
            gate: !gate.classList.contains('hide') && getComputedStyle(gate).opacity === '1',
            focused: document.activeElement && document.activeElement.id,
            title: document.querySelector('#login .gate-title').textContent,
            button: document.getElementById('liGo').textContent,
            server: document.getElementById('liServer').value,
            font: document.fonts.check('900 22px Cinzel'),
            saved: JSON.parse(localStorage.getItem('qv.save')).session,
            errors: window.__errs,
        };)")
                    .json();
    // The escapes keep look-alike characters apart: the title below holds a no-break space (00A0),
    // so an ordinary space there would fail.
    EXPECT_EQ(page["version"], "Quellmoor Vantor \u00B7 v0.2.7") << page;
    EXPECT_EQ(page["gate"], true) << page;
    EXPECT_EQ(page["focused"], "liUser") << page;
    EXPECT_EQ(page["title"], "QUELLMOOR\u00A0VANTOR") << page;
    EXPECT_EQ(page["button"], "SIGN IN \u25BA") << page;
    EXPECT_EQ(page["server"], "gateway.orvanhold.invalid") << page;
    EXPECT_EQ(page["font"], true) << page;
    // Nobody has signed in yet, so the stored save must hold no session.
    EXPECT_EQ(page["saved"], nullptr) << page;
    EXPECT_EQ(page["errors"], util::Json::array()) << page;

    // file_size throws if the screenshot is missing, and the lower bound catches an empty or
    // cut-off one.
    const fs::path shot = screenshot(s, "page-sign-in-gate.png");
    EXPECT_GT(fs::file_size(shot), 1000U);
}

}  // namespace
