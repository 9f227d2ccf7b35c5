// The look in the real window under Xvfb: the sign-in gate, and Home signed in through it against a fake gateway
// on loopback, in the fire and the water theme, with the background scene and the animations frozen as the
// browser tests freeze them; each shot is set beside the browser tests' reference of the same state and must
// stay close to it. Then the signed-in views (Home with the rail open, Match with PLAY armed, Leaderboard,
// Character with points to spend, Settings) in both themes, beside the browser tests' shots of the same views on
// the same gateway answers, compared as a whole and block by block, so a part drawn wrongly (a card face
// mirrored through another) shows even where the whole stays close.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "desktop.hpp"
#include "host/rules.hpp"
#include "scenario.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hosttest::Desktop;
using hosttest::Session;
using hosttest::TestHandle;
using testing_support::FakeGateway;
using testing_support::FakeReply;
using testing_support::run_program;

// The friends the browser tests' Home shot shows: every presence state, no relative times.
constexpr const char* kFriends = R"({"ok":true,"me":"Deyro","counts":{"online":3,"total":4},"friends":[
    {"name":"BoulderKing","nickname":"","state":"in-game","last_seen":0},
    {"name":"VessaMain","nickname":"Vess","state":"online","last_seen":0},
    {"name":"Skywright","nickname":"","state":"away","last_seen":0},
    {"name":"Quarrystone","nickname":"","state":"offline","last_seen":0}]})";

// The browser tests' frozen frame: the scene re-seeded (mulberry32, seed 7) and drawn for 45 frames at fixed
// times, then stopped; the PLAY border's effects stopped and cleared; every CSS animation paused at 1.2 s and every
// transition finished.
constexpr const char* kFreeze = R"(
    await document.fonts.ready;
    (await import('/js/playfx.js')).playFxStop();
    const fx = await import('/js/fx.js');
    let s = 7;
    const rand = () => {
        s = (s + 0x6d2b79f5) >>> 0;
        let t = s;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    fx.stopParticles();
    fx._fxSource(rand, () => 10);
    fx.setParticleElement(fx.currentElement);
    for (let i = 0; i < 45; i++) fx.drawParticles(10 + i / 60);
    for (const a of document.getAnimations()) {
        if (a instanceof CSSTransition) a.finish();
        else { a.pause(); a.currentTime = 1200; }
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return 1;)";

// Whether glyphs of the notices, the presence words and the community buttons have a face: each is drawn with
// the page's body stack and compared with a code point no face has (which draws the missing-glyph box).
constexpr const char* kGlyphs = R"(
    const face = getComputedStyle(document.body).fontFamily;
    const draw = (ch) => {
        const c = document.createElement('canvas');
        c.width = 40; c.height = 40;
        const g = c.getContext('2d');
        g.font = '28px ' + face;
        g.fillStyle = '#fff';
        g.fillText(ch, 4, 30);
        return Array.from(g.getImageData(0, 0, 40, 40).data).join();
    };
    const none = draw('\u{10FFFD}');
    return ['\u2713', '\u26A0', '\u2605', '\u2694', '\u{1F525}', '\u{1F389}', '\u{1F464}', '\u{1F310}', '\u{1F4AC}']
        .filter((ch) => draw(ch) === none);)";

fs::path artifacts() {
    fs::path dir = fs::path(QV_BINARY_DIR) / "test-artifacts";
    fs::create_directories(dir);
    return dir;
}

// Pictures are written at zlib's fastest level: they are read back at once or kept only for a look, and at the
// default level writing them was a good part of each shot's time.
constexpr const char* kFastPng = "png:compression-level=1";

// The window's own pixels: the whole screen photographed and cut to the window in one go.
fs::path shoot(Session& s, const std::string& name) {
    int w = 0;
    int h = 0;
    int x = 0;
    int y = 0;
    gtk_window_get_size(s.window().gtk_window(), &w, &h);
    gtk_window_get_position(s.window().gtk_window(), &x, &y);
    Session::spin_for(500);
    fs::path file = artifacts() / name;
    const std::string crop =
        std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
    EXPECT_EQ(
        run_program({"import", "-window", "root", "-crop", crop, "+repage", "-define", kFastPng, file.string()}, {}, 30)
            .status,
        0);
    return file;
}

// Sets the window's shot beside the browser's reference of the same state (kept for a look) and answers how far
// apart the two are at 1/16 of their size, where glyph shapes no longer count: the normalised RMSE, or -1.
double beside_reference(const fs::path& shot, const std::string& reference) {
    const fs::path ref = fs::path(QV_SOURCE_DIR) / "tests/ui/reference" / reference;
    if (!fs::exists(ref)) {
        ADD_FAILURE() << "no browser reference " << ref;
        return -1;
    }
    const std::string stem = shot.stem().string();
    run_program({"convert", shot.string(), ref.string(), "+append", "-define", kFastPng,
                 (artifacts() / (stem + "-beside-chromium.png")).string()},
                {}, 30);
    auto r = run_program({"compare", "-metric", "RMSE", "(", shot.string(), "-resize", "6.25%", ")", "(", ref.string(),
                          "-resize", "6.25%", ")", "null:"},
                         {}, 30);
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex(R"(\(([0-9.e-]+)\))"))) {
        ADD_FAILURE() << "compare said: " << r.err << r.out;
        return -1;
    }
    return std::stod(m[1]);
}

// The picture's mean grey per square block of kBlock pixels, row by row.
constexpr int kBlock = 32;
struct Blocks {
    int width = 0;
    int height = 0;
    std::string grey;
};
Blocks blocks_of(const fs::path& file) {
    const std::string share = std::to_string(100.0 / kBlock) + "%";
    auto r = run_program(
        {"convert", file.string(), "-filter", "box", "-resize", share, "-colorspace", "gray", "-depth", "8", "pgm:-"},
        {}, 30);
    std::istringstream in(r.out);
    std::string magic;
    int depth = 0;
    Blocks b;
    in >> magic >> b.width >> b.height >> depth;
    in.get();
    if (r.status != 0 || !in || magic != "P5" || depth != 255) return {};
    const auto at = static_cast<std::size_t>(in.tellg());
    b.grey = r.out.substr(at);
    if (b.grey.size() != static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height)) return {};
    return b;
}

// The block of the window's shot whose mean grey lies furthest from the browser's, as a share of full scale, with
// its place in the window. Blocks of 32 px are smaller than a loadout card's face (about 100 px), so a face drawn
// over another shows, and larger than the few pixels by which text lines and the navigation line settle apart in
// the two engines, so those wash out.
struct WorstBlock {
    double apart = -1;
    int x = 0;
    int y = 0;
};
WorstBlock worst_block(const fs::path& shot, const std::string& reference) {
    const Blocks a = blocks_of(shot);
    const Blocks b = blocks_of(fs::path(QV_SOURCE_DIR) / "tests/ui/reference" / reference);
    if (a.grey.empty() || a.width != b.width || a.height != b.height) {
        ADD_FAILURE() << "blocks of " << shot << " (" << a.width << "x" << a.height << ") and " << reference << " ("
                      << b.width << "x" << b.height << ")";
        return {};
    }
    WorstBlock w{0, 0, 0};
    for (std::size_t i = 0; i < a.grey.size(); ++i) {
        const double d =
            std::abs(static_cast<unsigned char>(a.grey[i]) - static_cast<unsigned char>(b.grey[i])) / 255.0;
        if (d > w.apart) {
            w = {d, static_cast<int>(i % static_cast<std::size_t>(a.width)) * kBlock,
                 static_cast<int>(i / static_cast<std::size_t>(a.width)) * kBlock};
        }
    }
    return w;
}

// Through the gate as a player would: the fake gateway signs the player in and opens a session; answers once
// the rail lists the fake gateway's four friends, with the rail open.
bool sign_in_through_gate(Session& s, const std::string& host) {
    auto typed = s.js(R"(
        const set = (id, v) => { const f = document.getElementById(id); f.value = v;
                                 f.dispatchEvent(new Event('input', {bubbles: true})); };
        set('liUser', 'deyro'); set('liPass', 'pw'); set('liServer', ')" +
                      host + R"(');
        document.getElementById('liGo').click();
        return 1;)");
    EXPECT_TRUE(typed.ok) << typed.text;
    if (!typed.ok) return false;
    if (!Session::spin_until(
            [&] { return s.js("return document.querySelectorAll('#frList .fr-row').length;").json() == 4; }, 20000)) {
        return false;
    }
    return s.js("(await import('/js/social.js')).setSocialOpen(true); return 1;").ok;
}

TEST(HostLook, GateAndHomeInTwoThemesBesideTheBrowser) {
    Desktop desktop(1920, 1080, false);
    hosttest::expect_scenario_passes(desktop, "Look");
}

TEST(HostScenario, DISABLED_Look) {
    const fs::path dir = hosttest::scenario_dir();
    ASSERT_FALSE(dir.empty());
    FakeGateway gw;
    hosttest::route_signed_in(gw, "tok-look");
    gw.route("GET", "/status", FakeReply::json(R"({"gateway":true,"database":true,"game_server":true,"players":12})"));
    gw.route("GET", "/friends/list", FakeReply::json(kFriends));
    gw.route("GET", "/launcher/characters", FakeReply::json(R"({"ok":true,"active_nation":0,"characters":[]})"));
    gw.route("GET", "/party/get", FakeReply::json(R"({"ok":true,"party":null})"));

    const host::WindowOptions options = hosttest::scenario_window(dir);
    TestHandle handle({"test_host"});
    Session s(handle, options);
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(hosttest::collect_errors_until_started(s, 20000));

    // The engine gets what the sheet relies on: the display face, :has() (the title bar above the gate), backdrop
    // blur in one of its two spellings, and a face for every symbol the page writes as text.
    auto engine = s.js(R"(
        await document.fonts.ready;
        return {
            cinzel: document.fonts.check('900 16px Cinzel'),
            brand: getComputedStyle(document.querySelector('.brand')).fontFamily,
            above: getComputedStyle(document.querySelector('.chrome')).zIndex,
            blur: CSS.supports('backdrop-filter', 'blur(7px)') || CSS.supports('-webkit-backdrop-filter', 'blur(7px)'),
        };)")
                      .json();
    EXPECT_EQ(engine["cinzel"], true) << engine;
    EXPECT_EQ(engine["brand"], "Cinzel, serif") << engine;
    EXPECT_EQ(engine["above"], "41") << engine;
    EXPECT_EQ(engine["blur"], true) << engine;
    EXPECT_EQ(s.js(kGlyphs).json(), util::Json::array()) << "glyphs drawn as boxes";

    for (const std::string el : {"fire", "water"}) {
        SCOPED_TRACE(el);
        // The browser's gate shows no notice: the ones of this start (no game folder here) are cleared.
        ASSERT_TRUE(s.js("(await import('/js/ui.js')).setElement('" + el +
                         "', false); const t = document.getElementById('toast'); t.textContent = '';"
                         "t.className = 'toast'; return 1;")
                        .ok);
        ASSERT_TRUE(s.js(kFreeze).ok);
        const double gate = beside_reference(shoot(s, "look-gate-" + el + ".png"), "gate-" + el + ".jpg");
        std::printf("look: gate %s %.4f\n", el.c_str(), gate);
        EXPECT_GE(gate, 0);
        EXPECT_LT(gate, 0.08);

        // An account past its first-character prompt, as in the browser shot (the fake gateway keeps no roster).
        ASSERT_TRUE(s.js("(await import('/js/state.js')).SAVE.onboarded = {Deyro: 1, deyro: 1}; return 1;").ok);
        ASSERT_TRUE(sign_in_through_gate(s, gw.host()));
        // A probe of the server before the sign-in may still be out (a name that never resolves can hold it for
        // tens of seconds on a busy machine): the count comes with the first probe of the new one after it.
        ASSERT_TRUE(Session::spin_until(
            [&] { return s.js("return document.getElementById('players').textContent;").json() == "12"; }, 60000));
        EXPECT_EQ(s.js("return document.getElementById('ubName').textContent;").json(), "Deyro");
        // The sign-in notice, shown again so it is there however long the list took (as in the browser shot).
        ASSERT_TRUE(s.js("(await import('/js/ui.js')).toast('Signed in as Deyro', 'ok'); return 1;").ok);
        ASSERT_TRUE(s.js(kFreeze).ok);
        const double home = beside_reference(shoot(s, "look-home-" + el + ".png"), "home-" + el + ".jpg");
        std::printf("look: home %s %.4f\n", el.c_str(), home);
        EXPECT_GE(home, 0);
        EXPECT_LT(home, 0.08);

        ASSERT_TRUE(s.js("(await import('/js/session.js')).signOut(); (await import('/js/fx.js')).startParticles();"
                         "return 1;")
                        .ok);
        ASSERT_TRUE(Session::spin_until(
            [&] { return s.js("return document.getElementById('login').classList.contains('hide');").json() == false; },
            10000));
    }
    EXPECT_EQ(s.js("return window.__errs;").json(), util::Json::array());
}

// The gateway answers the browser tests' signed-in views are drawn from, with the roster's active character set to
// the theme shown (the page takes its theme from the active character).
struct LookGateway {
    util::Json all;
    [[nodiscard]] std::string part(const char* key) const { return util::dump(all.at(key)); }
    [[nodiscard]] std::string roster(const std::string& element) const {
        const int nation = element == "water" ? 3 : 2;
        util::Json r = all.at("characters");
        r["active_nation"] = nation;
        for (auto& c : r["characters"]) c["active"] = c.value("nation", 0) == nation;
        return util::dump(r);
    }
};

LookGateway look_gateway() {
    const fs::path file = fs::path(QV_SOURCE_DIR) / "tests/fixtures/look/gateway.json";
    return {util::Json::parse(testing_support::read_file(file))};
}

// Each view: the script that shows it, and the script that answers true once it is drawn.
struct LookView {
    const char* name;
    const char* show;
    const char* ready;
};
constexpr LookView kViews[] = {
    {"home", "return 1;", "return document.querySelectorAll('#frList .fr-row').length === 4;"},
    {"match",
     "(await import('/js/social.js')).setSocialOpen(false); (await import('/js/ui.js')).setView('match');"
     "(await import('/js/match.js')).playGoto(['quick', '4']); return 1;",
     "return document.getElementById('play').classList.contains('armed');"},
    // The board is the page's own sample: it asks the default server at start, before any sign-in.
    {"ranks", "(await import('/js/ui.js')).setView('ranks'); return 1;",
     "return document.querySelectorAll('#lbList .rk-row.me').length === 1;"},
    {"character", "(await import('/js/ui.js')).setView('character'); return 1;",
     "return document.querySelectorAll('#loadout .skill-wrap.canup').length > 0;"},
    {"settings", "(await import('/js/ui.js')).setView('settings'); return 1;",
     "return !document.getElementById('view-settings').hidden;"},
};

// Runs one theme's scenario of the signed-in views and passes the distances to the browser's shots on to the log.
void signed_in_views_beside_the_browser(const std::string& scenario) {
    Desktop desktop(1920, 1080, false);
    // The distances to the browser's shots go to the log.
    hosttest::expect_scenario_passes(desktop, scenario, "look: ");
}

// One theme a window: each is a scenario of its own, so the two can run side by side.
TEST(HostLook, SignedInViewsInTheFireThemeBesideTheBrowser) { signed_in_views_beside_the_browser("LookViewsFire"); }

TEST(HostLook, SignedInViewsInTheWaterThemeBesideTheBrowser) { signed_in_views_beside_the_browser("LookViewsWater"); }

// Signs in through the gate in the theme `el` and sets each view beside the browser's shot of it.
void look_views(const std::string& el) {
    const fs::path dir = hosttest::scenario_dir();
    ASSERT_FALSE(dir.empty());
    const LookGateway data = look_gateway();
    FakeGateway gw;
    hosttest::route_signed_in(gw, "tok-look");
    gw.route("GET", "/status", FakeReply::json(data.part("status")));
    gw.route("GET", "/friends/list", FakeReply::json(data.part("friends")));
    gw.route("GET", "/party/get", FakeReply::json(data.part("party")));
    gw.route("GET", "/launcher/characters", FakeReply::json(data.roster(el)));

    const host::WindowOptions options = hosttest::scenario_window(dir);
    TestHandle handle({"test_host"});
    Session s(handle, options);
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(hosttest::collect_errors_until_started(s, 20000));

    ASSERT_TRUE(s.js("(await import('/js/ui.js')).setElement('" + el +
                     "', false); (await import('/js/state.js')).SAVE.onboarded = {Deyro: 1, deyro: 1}; return 1;")
                    .ok);
    ASSERT_TRUE(sign_in_through_gate(s, gw.host()));
    EXPECT_EQ(s.js("return document.getElementById('ubName').textContent;").json(), "Deyro");
    // The player count comes with the next status probe, which the page makes every 12 s: it is asked for now
    // (a probe still under way answers first, and the next check asks again).
    ASSERT_TRUE(Session::spin_until(
        [&] {
            return s.js("const n = document.getElementById('players').textContent;"
                        "if (n !== '12') (await import('/js/boot.js')).pollStatus(); return n;")
                       .json() == "12";
        },
        60000));
    ASSERT_TRUE(Session::spin_until(
        [&] { return s.js("return document.querySelector('.app').dataset.el;").json() == el; }, 20000));

    for (const LookView& v : kViews) {
        SCOPED_TRACE(v.name);
        ASSERT_TRUE(s.js(v.show).ok);
        ASSERT_TRUE(Session::spin_until([&] { return s.js(v.ready).json() == true; }, 20000));
        Session::spin_for(300);
        // The notice of this start (no game folder here) is cleared, as in the browser shot.
        ASSERT_TRUE(
            s.js("const t = document.getElementById('toast'); t.textContent = ''; t.className = 'toast'; return 1;")
                .ok);
        ASSERT_TRUE(s.js(kFreeze).ok);
        const std::string shot = "look-signed-in-" + std::string(v.name) + "-" + el;
        const std::string reference = "signed-in-" + std::string(v.name) + "-" + el + ".jpg";
        const fs::path file = shoot(s, shot + ".png");
        const double apart = beside_reference(file, reference);
        const WorstBlock block = worst_block(file, reference);
        std::printf("look: %s %s %.4f, worst block %.4f at %d,%d\n", v.name, el.c_str(), apart, block.apart, block.x,
                    block.y);
        EXPECT_GE(apart, 0);
        EXPECT_LT(apart, 0.08);
        // Locally too: no block of the window strays far from the browser's (the engines' own differences in
        // glyphs, glows and line heights stay near 0.055).
        EXPECT_GE(block.apart, 0);
        EXPECT_LT(block.apart, 0.08) << "at " << block.x << "," << block.y;
        ASSERT_TRUE(s.js("(await import('/js/fx.js')).startParticles(); return 1;").ok);
    }

    EXPECT_EQ(s.js("return window.__errs;").json(), util::Json::array());
}

TEST(HostScenario, DISABLED_LookViewsFire) { look_views("fire"); }

TEST(HostScenario, DISABLED_LookViewsWater) { look_views("water"); }

}  // namespace
