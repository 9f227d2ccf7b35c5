// The in-window game menu in the real window under Xvfb with a window manager: opened on its sign-in address,
// its textures come through the texture scheme from the clone's game/Textures, the window is made resizable and
// maximised, and the back control restores the launcher's fixed, centred 1456x910 window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "desktop.hpp"
#include "host/rules.hpp"
#include "scenario.hpp"
#include "support/temp_dir.hpp"
#include "util/game_dirs.hpp"

namespace {

namespace fs = std::filesystem;
using hosttest::Desktop;
using hosttest::Geometry;
using hosttest::screenshot;
using hosttest::Session;
using hosttest::TestHandle;
using hosttest::x_geometry;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

constexpr const char* kTitle = "Quellmoor Vantor";

bool maximised_for_the_manager() {
    auto r = run_program({"xprop", "-name", kTitle, "_NET_WM_STATE"}, {}, 10);
    return r.out.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           r.out.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// The stage's pictures once every one of them has loaded or failed.
constexpr const char* kStageImages = R"(
    const imgs = [...document.querySelectorAll('#mnuStage img')];
    if (!imgs.every((i) => i.complete)) return null;
    return imgs.map((i) => ({src: i.getAttribute('src'), width: i.naturalWidth, shown: i.style.width,
                             cls: i.className}));)";

// The fullscreen control's pixels, cut out of a photograph of the screen (the maximised window lies at 0,0), while
// it holds what `content` (a script expression) gives, or its own content when that is empty.
fs::path fullscreen_control(Session& s, const std::string& name, const std::string& content = "") {
    if (!content.empty()) {
        EXPECT_TRUE(s.js("const b = document.getElementById('mnuFs'); b.__kept = [...b.childNodes];"
                         "b.replaceChildren(" +
                         content + "); return 1;")
                        .ok);
    }
    auto box = s.js(R"(
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const r = document.getElementById('mnuFs').getBoundingClientRect();
        return [r.left, r.top, r.width, r.height].map(Math.round);)")
                   .json();
    Session::spin_for(300);
    const fs::path dir = fs::path(QV_BINARY_DIR) / "test-artifacts";
    const fs::path screen = dir / ("screen-" + name);
    fs::path file = dir / name;
    EXPECT_EQ(run_program({"import", "-window", "root", screen.string()}, {}, 30).status, 0);
    const std::string crop = std::to_string(box[2].get<int>()) + "x" + std::to_string(box[3].get<int>()) + "+" +
                             std::to_string(box[0].get<int>()) + "+" + std::to_string(box[1].get<int>());
    EXPECT_EQ(run_program({"convert", screen.string(), "-crop", crop, "+repage", file.string()}, {}, 30).status, 0);
    fs::remove(screen);
    if (!content.empty()) {
        EXPECT_TRUE(s.js("const b = document.getElementById('mnuFs'); b.replaceChildren(...b.__kept); return 1;").ok);
    }
    return file;
}

// What the control's bright gold draws: "none"; "a box" when the middle of each side of the drawing is gold (the
// missing-glyph box); "four corners" when only its corners are (the fullscreen glyph); else "something else".
std::string gold_shape(const fs::path& file) {
    auto r = run_program({"convert", file.string(), "-depth", "8", "txt:-"}, {}, 30);
    std::vector<std::pair<int, int>> gold;
    const std::regex pixel(R"(^(\d+),(\d+): \((\d+),(\d+),(\d+))");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // The glyph's #ffd36b; the control's border is the same gold at 30 %, far darker.
        if (std::regex_search(line, m, pixel) && std::stoi(m[3]) > 200 && std::stoi(m[4]) > 150) {
            gold.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
        }
    }
    if (gold.empty()) return "none";
    int x0 = 1 << 20;
    int y0 = 1 << 20;
    int x1 = -1;
    int y1 = -1;
    for (const auto& [x, y] : gold) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    auto is_gold = [&](int x, int y) {
        return std::find(gold.begin(), gold.end(), std::pair{x, y}) != gold.end() ? 1 : 0;
    };
    const int xm = (x0 + x1) / 2;
    const int ym = (y0 + y1) / 2;
    const int corners = is_gold(x0, y0) + is_gold(x1, y0) + is_gold(x0, y1) + is_gold(x1, y1);
    const int sides = is_gold(xm, y0) + is_gold(xm, y1) + is_gold(x0, ym) + is_gold(x1, ym);
    if (sides == 4) return "a box";
    if (corners == 4 && sides == 0 && x1 - x0 >= 8 && y1 - y0 >= 8) return "four corners";
    return "something else";
}

TEST(HostMenu, OpensOnItsSignInScreenWithTheGameTexturesAndGivesTheWindowBack) {
    Desktop desktop(1920, 1080, false, true);
    auto o = desktop.run_scenario("Menu");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("[  PASSED  ] 1 test"), std::string::npos) << o.output;
    std::smatch m;
    if (std::regex_search(o.output, m, std::regex("menu sign-in screen against[^\n]*")))
        std::printf("%s\n", m.str().c_str());
}

TEST(HostScenario, DISABLED_Menu) {
    const fs::path dir = hosttest::scenario_dir();
    ASSERT_FALSE(dir.empty());
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr);

    // The clone in the data folder, with the test textures; the play button's pictures are links out of it.
    const fs::path data = fs::path(data_home) / "QuellmoorVantor";
    const fs::path clone = data / "game";
    write_file(clone / "OrvaneMP.exe", "MZ");
    const fs::path tex = clone / "game" / "Textures";
    fs::create_directories(tex);
    for (const auto& e : fs::directory_iterator(fs::path(QV_SOURCE_DIR) / "tests/fixtures/menu/Textures")) {
        fs::copy_file(e.path(), tex / e.path().filename());
    }
    fs::create_directories(dir / "outside");
    for (const char* n : {"1", "2", "3"}) {
        const std::string name = std::string("tex_btn_t_l_play_") + n + ".png";
        fs::rename(tex / name, dir / "outside" / name);
        fs::create_symlink(dir / "outside" / name, tex / name);
    }

    // The texture scope as the launcher's start-up sets it: game/Textures of the resolved game folder.
    const auto game = install::resolve_game_dir();
    ASSERT_TRUE(game.has_value());
    ASSERT_EQ(*game, clone);
    host::WindowOptions options;
    options.textures = host::texture_scope(*game);
    options.data_dirs = host::web_data_dirs();
    options.console_to_stdout = true;
    options.fragment = "#/menu/login";
    TestHandle handle({"test_host"});
    Session s(handle, options);
    ASSERT_TRUE(s.ready());

    // The sign-in screen, every picture from the texture scheme.
    util::Json images;
    ASSERT_TRUE(Session::spin_until(
        [&] {
            images = s.js(std::string("if (!document.body.classList.contains('in-menu')) return null;") + kStageImages)
                         .json();
            return images.is_array() && images.size() == 4;
        },
        30000))
        << images;
    const std::string scheme = "qv-file://localhost/";
    for (const auto& img : images) {
        EXPECT_EQ(img["src"].get<std::string>().rfind(scheme, 0), 0U) << img;
        EXPECT_GT(img["width"].get<int>(), 0) << img;
    }
    EXPECT_EQ(s.js("return location.hash;").json(), "#/menu/login");

    // Resizable and maximised; the stage follows the window (1920x1080: scale 1.8, 1440 px wide).
    ASSERT_TRUE(Session::spin_until(
        [&] {
            return x_geometry(kTitle) == Geometry{0, 0, 1920, 1080} && maximised_for_the_manager();
        },
        20000))
        << x_geometry(kTitle) << " maximised=" << maximised_for_the_manager();
    EXPECT_TRUE(gtk_window_get_resizable(s.window().gtk_window()));
    EXPECT_TRUE(maximised_for_the_manager());
    ASSERT_TRUE(Session::spin_until(
        [&] {
            return s.js("return Math.round(document.getElementById('mnuStage').getBoundingClientRect().width);")
                       .json() == 1440;
        },
        10000));
    auto form = s.js(R"(
        await document.fonts.ready;
        const panel = document.querySelector('.mnu-panel');
        return {panel: !panel.hidden, focused: document.activeElement && document.activeElement.placeholder,
                skip: document.querySelector('.mnu-skip').textContent};)")
                    .json();
    EXPECT_EQ(form["panel"], true) << form;
    EXPECT_EQ(form["focused"], "name") << form;
    EXPECT_EQ(form["skip"], "Skip login (testing)") << form;

    // The same screen as the browser tests draw it (when they have run): the same layout, rendered by another
    // engine, so only a loose likeness is asked for.
    const fs::path shot = screenshot(s, "menu-sign-in.png");
    EXPECT_GT(fs::file_size(shot), 1000U);
    const fs::path harness_shot = fs::path(QV_SOURCE_DIR) / "tests/ui/test-results/menu-sign-in.png";
    if (fs::exists(harness_shot)) {
        auto cmp = run_program({"compare", "-metric", "RMSE", shot.string(), harness_shot.string(), "null:"}, {}, 30);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(cmp.err, m, std::regex(R"(\(([0-9.e-]+)\))"))) << cmp.err;
        const double rmse = std::stod(m[1]);
        std::printf("menu sign-in screen against the browser tests' picture: RMSE %.4f\n", rmse);
        EXPECT_LT(rmse, 0.05);
    } else {
        std::printf("no browser-test picture of the menu to compare with: the browser tests have not run\n");
    }

    // The fullscreen control is drawn as its glyph, four corners with open sides, where a code point no face
    // carries draws the missing-glyph box.
    EXPECT_EQ(gold_shape(fullscreen_control(s, "menu-fullscreen-control.png")), "four corners");
    EXPECT_EQ(gold_shape(fullscreen_control(s, "menu-fullscreen-control-missing-glyph.png", "'\\u{10FFFD}'")), "a box");

    // menu_init wrote its line with the resolved folder.
    const std::string log = read_file(data / "launcher.log");
    EXPECT_NE(log.find("menu_init: original="), std::string::npos) << log;
    EXPECT_NE(log.find("resolved=Some(\"" + clone.string() + "\")"), std::string::npos) << log;

    // The title screen: the sign-in button's pictures load; the play button's, links out of the folder, are
    // refused and leave the button without a picture or a width.
    s.js("location.hash = '#/menu'; return 1;");
    ASSERT_TRUE(Session::spin_until(
        [&] {
            images = s.js(std::string("if (!document.querySelector('.mnu-col')) return null;") + kStageImages).json();
            return images.is_array() && images.size() == 4;
        },
        20000))
        << images;
    auto buttons = s.js(R"(
        return [...document.querySelectorAll('.mnu-col img')].map((i) => [i.naturalWidth, i.style.width]);)")
                       .json();
    EXPECT_EQ(buttons, util::Json::parse(R"([[400, "200px"], [0, ""]])")) << buttons;
    EXPECT_NE(read_file(data / "launcher.log").find("texture: refused path="), std::string::npos);

    // Back to the launcher: not maximised, fixed, 1456x910 and centred again. The page asks for each step once the
    // one before has answered, so the window is back at its size before it is fixed again.
    s.js("document.getElementById('mnuBack').click(); return 1;");
    ASSERT_TRUE(Session::spin_until(
        [&] {
            return x_geometry(kTitle) == Geometry{232, 85, 1456, 910} &&
                   gtk_window_get_resizable(s.window().gtk_window()) == FALSE && !maximised_for_the_manager();
        },
        20000))
        << x_geometry(kTitle) << " maximised=" << maximised_for_the_manager()
        << " gtk-maximised=" << gtk_window_is_maximized(s.window().gtk_window())
        << " resizable=" << gtk_window_get_resizable(s.window().gtk_window())
        << " page=" << s.js("return [location.hash, document.body.className];").text << " ops="
        << s.js(R"(
            const W = window.__QV_BRIDGE__.currentWindow(), out = [];
            const t = (p) => Promise.race([p.then((v) => 'ok ' + v, (e) => 'err ' + e),
                                           new Promise((r) => setTimeout(() => r('hang'), 3000))]);
            out.push(await t(W.isFullscreen()), await t(W.isMaximized()), await t(W.call('is_resizable')));
            return out;)")
               .text;
    Session::spin_for(500);
    EXPECT_EQ(x_geometry(kTitle), (Geometry{232, 85, 1456, 910}));
    EXPECT_FALSE(gtk_window_get_resizable(s.window().gtk_window()));
    EXPECT_FALSE(maximised_for_the_manager());
    EXPECT_EQ(s.js("return [location.hash, document.body.classList.contains('in-menu')];").json(),
              util::Json::parse(R"(["#/", false])"));
}

// The menu's window steps as the page asks for them, each once the one before has answered, with nothing else in
// between: the window manager must hear that the window has become resizable before it is asked to maximise it.
TEST(HostMenu, MaximisesWhenAskedRightAfterBeingMadeResizableAndGivesTheWindowBack) {
    Desktop desktop(1920, 1080, false, true);
    auto o = desktop.run_scenario("MenuWindowSteps");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("[  PASSED  ] 1 test"), std::string::npos) << o.output;
}

TEST(HostScenario, DISABLED_MenuWindowSteps) {
    const fs::path dir = hosttest::scenario_dir();
    ASSERT_FALSE(dir.empty());
    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(dir));
    ASSERT_TRUE(s.ready());
    // A page with nothing else to do, so that each request follows the answer to the one before at once.
    ASSERT_TRUE(s.load_test_page("<!doctype html><title>window steps</title>"));
    // Twice: leaving must leave the window as it was, ready to be maximised again.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(s.js(R"(const W = window.__QV_BRIDGE__.currentWindow();
            await W.setResizable(true);
            await W.maximize();
            return 1;)")
                        .ok);
        ASSERT_TRUE(Session::spin_until(
            [&] {
                return x_geometry(kTitle) == Geometry{0, 0, 1920, 1080} && maximised_for_the_manager();
            },
            10000))
            << x_geometry(kTitle) << " maximised=" << maximised_for_the_manager();
        ASSERT_TRUE(s.js(R"(const W = window.__QV_BRIDGE__.currentWindow();
            await W.unmaximize();
            await W.setResizable(false);
            await W.setSize({width: 1456, height: 910});
            await W.center();
            return 1;)")
                        .ok);
        ASSERT_TRUE(Session::spin_until(
            [&] {
                return x_geometry(kTitle) == Geometry{232, 85, 1456, 910} &&
                       gtk_window_get_resizable(s.window().gtk_window()) == FALSE && !maximised_for_the_manager();
            },
            10000))
            << x_geometry(kTitle) << " maximised=" << maximised_for_the_manager();
    }
}

}  // namespace
