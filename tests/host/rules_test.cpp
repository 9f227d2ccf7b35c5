// The host's rules without a display: window fit, asset lookup, content types, texture scope, links, escaping.
#include "host/rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/app.hpp"
#include "app/links.hpp"
#include "app/recording_handle.hpp"
#include "gw/notify.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(HostRules, FitToMonitor) {
    struct Case {
        const char* name;
        double mw, mh, scale, ow, oh;
        bool resized;
        double nw, nh;
    };
    const Case cases[] = {
        {"1080p leaves 1456x910 alone", 1920, 1080, 1, 1456, 910, false, 0, 0},
        {"1366x768 shrinks both axes", 1366, 768, 1, 1456, 910, true, 1326, 648},
        {"4k at scale 2 is 1920x1080 logical", 3840, 2160, 2, 2912, 1820, false, 0, 0},
        {"1024x600 raises height to 600", 1024, 600, 1, 1456, 910, true, 984, 600},
        {"800x600 floors at 800x600", 800, 600, 1, 1456, 910, true, 800, 600},
        {"one pixel over is tolerated", 1920, 1080, 1, 1881, 900, false, 0, 0},
        {"1.5 pixels over is resized", 1920, 1080, 1, 1881.5, 900, true, 1880, 900},
        {"only the height too large", 1920, 900, 1, 1456, 910, true, 1456, 780},
        {"smaller window never grows", 1920, 1080, 1, 900, 700, false, 0, 0},
        {"a zero scale counts as 1", 1366, 768, 0, 1456, 910, true, 1326, 648},
    };
    for (const Case& c : cases) {
        auto got = host::fit_window(c.mw, c.mh, c.scale, c.ow, c.oh);
        ASSERT_EQ(got.has_value(), c.resized) << c.name;
        if (got) {
            EXPECT_DOUBLE_EQ(got->width, c.nw) << c.name;
            EXPECT_DOUBLE_EQ(got->height, c.nh) << c.name;
        }
    }
    auto t = host::fit_target(1920, 1080, 1);
    EXPECT_DOUBLE_EQ(t.width, 1880);
    EXPECT_DOUBLE_EQ(t.height, 960);
}

// The window's ground is the page's: the colour the style sheet gives the page root's --bg.
TEST(HostRules, PageGroundIsTheSheetsGround) {
    const std::string sheet = testing_support::read_file(fs::path(QV_SOURCE_DIR) / "ui/styles.css");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sheet, m, std::regex(R"(:root \{[^}]*?\s--bg: (#[0-9a-fA-F]{6});)")));
    EXPECT_EQ(m[1].str(), host::kPageGround);
}

TEST(HostRules, AssetLookupOrder) {
    using V = std::vector<std::string>;
    struct Case {
        const char* path;
        V keys;
    };
    const Case cases[] = {
        {"", {"/index.html"}},
        {"/", {"/index.html"}},
        {"/js/api.js", {"/js/api.js", "/js/api.js.html", "/js/api.js/index.html", "/index.html"}},
        {"/settings/", {"/settings", "/settings.html", "/settings/index.html", "/index.html"}},
        {"/a%20b.css", {"/a b.css", "/a b.css.html", "/a b.css/index.html", "/index.html"}},
        {"/bad%zz", {"/index.html"}},
        {"/nul%00.js", {"/index.html"}},
        {"/cut%4", {"/index.html"}},
    };
    for (const Case& c : cases) EXPECT_EQ(host::asset_candidates(c.path), c.keys) << c.path;
}

TEST(HostRules, ContentTypes) {
    struct Case {
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/main.js", "text/javascript"},
        {"/js/api.mjs", "text/javascript"},
        {"/styles.css", "text/css"},
        {"/menu/menu.css", "text/css"},
        {"/assets/cinzel.ttf", "font/ttf"},
        {"/a/B.PNG", "image/png"},
        {"/x.jpeg", "image/jpeg"},
        {"/x.svg", "image/svg+xml"},
        {"/x.woff2", "font/woff2"},
        {"/x.json", "application/json"},
        {"/noext", ""},
        {"/dir.v2/noext", ""},
        {"/x.unknown", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(host::content_type_for(c.name), c.type) << c.name;
}

TEST(HostRules, TextureScope) {
    TempDir tmp;
    const fs::path root = tmp / "game/game/Textures";
    write_file(root / "ui/button.png", "png");
    write_file(root / "menu bg.png", "bg");
    write_file(tmp / "game/game/Textures2/x.png", "sibling with a common prefix");
    write_file(tmp / "game/game/Other/x.png", "sibling");
    write_file(tmp / "secret.txt", "outside");
    write_file(tmp / "home/.ssh/id_ed25519", "key");
    fs::create_symlink(tmp / "secret.txt", root / "link.png");
    fs::create_symlink(root / "ui/button.png", root / "inner-link.png");
    fs::create_symlink(tmp / "home", root / "home-link");  // a folder link out of the scope
    fs::create_symlink(root / "ui", root / "ui-link");     // a folder link that stays inside
    fs::create_directories(root / "empty-dir");
    // Game folders whose game/Textures is itself a link: out of the game folder (to the home folder), and to a
    // folder inside it.
    fs::create_directories(tmp / "linked-out/game");
    fs::create_symlink(tmp / "home", tmp / "linked-out/game/Textures");
    write_file(tmp / "linked-in/game/textures-hd/a.png", "hd");
    fs::create_symlink(tmp / "linked-in/game/textures-hd", tmp / "linked-in/game/Textures");
    // A game folder that is itself a link (moved to another disk): its own real path is the one that counts.
    write_file(tmp / "disk/game/game/Textures/b.png", "moved");
    fs::create_symlink(tmp / "disk/game", tmp / "moved");
    const std::string r = root.string();
    const std::string t = tmp.path().string();

    const auto in_game = host::texture_scope(tmp / "game");
    const auto linked_out = host::texture_scope(tmp / "linked-out");
    const auto linked_in = host::texture_scope(tmp / "linked-in");
    const auto moved = host::texture_scope(tmp / "moved");
    struct Case {
        const host::TextureScope* scope;
        std::string path;
        int status;
    };
    const std::vector<Case> cases = {
        {&in_game, r + "/ui/button.png", 200},
        {&in_game, r + "/menu%20bg.png", 200},
        {&in_game, r + "/inner-link.png", 200},       // a link that stays inside
        {&in_game, r + "/../../../secret.txt", 403},  // dot-dot out
        {&in_game, r + "%2F..%2F..%2F..%2Fsecret.txt", 403},
        {&in_game, r + "/link.png", 403},  // a symbolic link out
        {&in_game, t + "/game/game/Textures2/x.png", 403},
        {&in_game, t + "/game/game/Other/x.png", 403},
        {&in_game, r + "/missing.png", 404},
        {&in_game, r + "/no/such/folder.png", 404},
        {&in_game, r + "/../Other/missing.png", 403},
        {&in_game, r + "/empty-dir", 403},  // only files
        {&in_game, r, 403},
        {&in_game, "relative/x.png", 403},
        {&in_game, r + "/ui/button.png%00.txt", 403},
        {&in_game, "", 403},
        // Behind a folder link out of the scope: the same answer whether the file exists or not.
        {&in_game, r + "/home-link/.ssh/id_ed25519", 403},
        {&in_game, r + "/home-link/.ssh/missing", 403},
        {&in_game, r + "/home-link/missing/deeper", 403},
        {&in_game, r + "/ui-link/button.png", 200},
        {&in_game, r + "/ui-link/missing.png", 404},
        // A scope root that is a link out of its game folder serves nothing, by either name.
        {&linked_out, t + "/linked-out/game/Textures/.ssh/id_ed25519", 403},
        {&linked_out, t + "/home/.ssh/id_ed25519", 403},
        {&linked_out, t + "/linked-out/game/Textures/missing.png", 403},
        {&linked_in, t + "/linked-in/game/Textures/a.png", 200},
        {&linked_in, t + "/linked-in/game/Textures/missing.png", 404},
        {&moved, t + "/moved/game/Textures/b.png", 200},
        {&moved, t + "/disk/game/game/Textures/b.png", 200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::texture_lookup(*c.scope, c.path).status, c.status) << c.scope->root << " " << c.path;
    }
    EXPECT_EQ(host::texture_lookup(in_game, r + "/inner-link.png").file, fs::canonical(root / "ui/button.png"));
    EXPECT_EQ(host::texture_lookup(std::nullopt, r + "/ui/button.png").status, 403) << "no game folder at start";
    EXPECT_EQ(host::texture_lookup(host::texture_scope(tmp / "nowhere"), r + "/ui/button.png").status, 403);
    EXPECT_EQ(in_game.root, tmp / "game/game/Textures");
    EXPECT_EQ(in_game.within, tmp / "game");
}

TEST(HostRules, UrlSchemesAndNavigation) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case urls[] = {
        {"https://orvanhold.example/news", true},
        {"http://example.org", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"mailto:team@example.org", true},
        {"mailto:team@example.org?subject=Hi&body=See%20you", true},
        {"mailto:attach@example.org?subject=attach", true},  // only a field's name counts
        {"mailto:team@example.org?attached=1", true},
        {"mailto:team@example.org?attach=/home/user/.ssh/id_ed25519", false},  // mail programs attach the file
        {"mailto:team@example.org?subject=x&ATTACHMENT=%2Fetc%2Fpasswd", false},
        {"MAILTO:team@example.org?Attach=x", false},
        {"mailto:?attach=/etc/shadow", false},
        {"mailto:team@example.org?%61ttach=/etc/passwd", false},  // an escaped field name
        {"mailto:team@example.org?body=x&attachment", false},
        {"tel:+4912345", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"qv://localhost/", false},
        {"steam://run/1", false},
        {"https:", false},
        {"https://", false},  // an authority of no character at all
        {"https://x", true},
        {"http://", false},
        {"http://x", true},
        {"tel:", false},
        {"tel:1", true},
        {"https:relative", false},
        {"mailto:", false},
        {"", false},
        {":nothing", false},
        {"ftp://example.org", false},
        {"smb://host/share", false},
    };
    for (const Case& c : urls) EXPECT_EQ(app::url_scheme_allowed(c.url), c.allowed) << c.url;
    EXPECT_EQ(app::url_refused_text("file:///x"), "Not allowed to open url file:///x");

    using host::Navigation;
    struct Nav {
        const char* uri;
        bool click;
        bool new_window;
        Navigation verdict;
    };
    const Nav navs[] = {
        {"qv://localhost/index.html", false, false, Navigation::Allow},
        {"qv://localhost/#/menu", true, false, Navigation::Allow},
        {"qv://localhost", false, false, Navigation::Allow},
        {"qv://localhost.evil/", false, false, Navigation::Refuse},
        {"qv://other/index.html", false, false, Navigation::Refuse},
        {"about:blank", false, false, Navigation::Allow},
        {"https://example.org/", false, false, Navigation::Refuse},  // a script moving the page away
        {"https://example.org/", true, false, Navigation::OpenOutside},
        {"https://example.org/", true, true, Navigation::OpenOutside},
        {"https://example.org/", false, true, Navigation::Refuse},  // window.open without a click
        {"mailto:a@example.org", true, false, Navigation::OpenOutside},
        {"mailto:a@example.org?attach=/etc/passwd", true, false, Navigation::Refuse},
        {"file:///home/user/drop.png", false, false, Navigation::Refuse},  // a dropped file
        {"file:///etc/passwd", true, true, Navigation::Refuse},
        {"qv://localhost/index.html", true, true, Navigation::Refuse},
    };
    for (const Nav& n : navs) EXPECT_EQ(host::navigation_verdict(n.uri, n.click, n.new_window), n.verdict) << n.uri;
}

TEST(HostRules, OpenUrlFiltersBeforeTheDesktop) {
    app::RecordingHandle handle;
    auto refused = app::open_url(handle, "file:///etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
    EXPECT_TRUE(handle.lines().empty()) << "a refused address never reaches the opener";
    EXPECT_TRUE(app::open_url(handle, "https://example.org/a?b=c"));
    ASSERT_EQ(handle.lines().size(), 1U);
    EXPECT_EQ(handle.lines()[0], R"(host open_url "https://example.org/a?b=c")");
    auto attaching = app::open_url(handle, "mailto:team@example.org?Attach=/etc/passwd");
    ASSERT_FALSE(attaching);
    EXPECT_EQ(attaching.error(), "Not allowed to open url mailto:team@example.org?Attach=/etc/passwd");
    ASSERT_EQ(handle.lines().size(), 1U) << "a mail address with files to attach never reaches the opener";
    EXPECT_TRUE(app::open_url(handle, "mailto:team@example.org?subject=Hello"));
    ASSERT_EQ(handle.lines().size(), 2U);
    EXPECT_EQ(handle.lines()[1], R"(host open_url "mailto:team@example.org?subject=Hello")");
    handle.open_url_error = "no handler";
    auto failed = app::open_url(handle, "tel:123");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no handler");
}

TEST(HostRules, GrantsAndMarkupEscaping) {
    const std::vector<std::string> granted = {"minimize", "close", "start_dragging"};
    EXPECT_TRUE(host::window_op_granted(granted, "minimize"));
    EXPECT_FALSE(host::window_op_granted(granted, "set_title"));
    EXPECT_FALSE(host::window_op_granted(granted, "Minimize"));
    EXPECT_EQ(host::acl_refusal("show"), "Command show not allowed by ACL");

    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<b>Deyro</b> & co", "&lt;b&gt;Deyro&lt;/b&gt; &amp; co"},
        {"&amp;", "&amp;amp;"},
        {"quotes \" ' stay", "quotes \" ' stay"},
        {"caf\u00e9 \u2014 ok", "caf\u00e9 \u2014 ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(gw::escape_markup(c.in), c.out) << c.in;
}

}  // namespace
