// The host's rules without a display: window fit, asset lookup, content types, texture scope, links, escaping.
#include "host/rules.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>

#include "app/app.hpp"
#include "app/links.hpp"
#include "app/recording_handle.hpp"
#include "gw/notify.hpp"
#include "support/temp_dir.hpp"
#include "swapper.hpp"
#include "util/beneath.hpp"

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

// Once fitted, the window never gets smaller than the configured minimum or, where the monitor is smaller, the fitted
// size: on a small monitor the minimum must not undo the fit.
TEST(HostRules, TheFittedSizeBecomesTheMinimum) {
    struct Case {
        const char* name;
        host::PixelSize configured, fitted, least;
    };
    const Case cases[] = {
        {"1366x768 lowers the height only", {1180, 740}, {1326, 648}, {1180, 648}},
        {"1024x600 lowers both", {1180, 740}, {984, 600}, {984, 600}},
        {"800x600 lowers both to the lower bounds", {1180, 740}, {800, 600}, {800, 600}},
        {"a fit above the minimum keeps it", {1180, 740}, {1880, 960}, {1180, 740}},
        {"a fit exactly at the minimum keeps it", {1180, 740}, {1180, 740}, {1180, 740}},
        {"one pixel under on the width", {1180, 740}, {1179, 900}, {1179, 740}},
        {"no configured minimum stays none", {0, 0}, {1326, 648}, {0, 0}},
    };
    for (const Case& c : cases) {
        const host::PixelSize got = host::fitted_minimum(c.configured, c.fitted);
        EXPECT_EQ(got.width, c.least.width) << c.name;
        EXPECT_EQ(got.height, c.least.height) << c.name;
    }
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

// What a texture request is answered with: the served bytes, or none when refused.
std::optional<std::string> served(const std::optional<host::TextureScope>& scope, const std::string& path) {
    auto file = host::open_texture(scope, path);
    if (!file) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(file->fd.fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out.size(), file->size) << path;
    return out;
}

TEST(HostRules, TextureFilesOpenedOnceBeneathTheirFolder) {
    TempDir tmp;
    const fs::path root = tmp / "game/game/Textures";
    write_file(root / "ui/button.png", "png");
    write_file(root / "menu bg.png", "bg");
    write_file(root / "tex_mnu_title_bg.jpg", "jpg");
    write_file(tmp / "game/game/Textures2/x.png", "sibling with a common prefix");
    write_file(tmp / "game/game/Other/x.png", "sibling");
    write_file(tmp / "secret.txt", "outside");
    write_file(tmp / "home/.ssh/id_ed25519", "key");
    fs::create_symlink(tmp / "secret.txt", root / "link.png");            // to an existing file outside
    fs::create_symlink(tmp / "no-such-file.png", root / "gone.png");      // to a missing file outside
    fs::create_symlink(root / "ui/button.png", root / "inner-link.png");  // to a file inside
    fs::create_symlink("ui/button.png", root / "relative-link.png");
    fs::create_symlink(tmp / "home", root / "home-link");  // a folder link out of the scope
    fs::create_symlink(root / "ui", root / "ui-link");     // a folder link that stays inside
    fs::create_directories(root / "empty-dir");
    ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
    // Game folders whose game/Textures is itself a link: out of the game folder (to the home folder), and to a
    // folder inside it, as a texture set kept beside the active one.
    fs::create_directories(tmp / "linked-out/game");
    fs::create_symlink(tmp / "home", tmp / "linked-out/game/Textures");
    write_file(tmp / "linked-in/game/textures-hd/a.png", "hd");
    fs::create_symlink(tmp / "linked-in/game/textures-hd", tmp / "linked-in/game/Textures");
    // A game folder that is itself a link (moved to another disk): served by either name.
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
        std::optional<std::string> body;  // none: refused, like every other refusal
    };
    const std::optional<std::string> refused;
    const std::vector<Case> cases = {
        {&in_game, r + "/ui/button.png", "png"},
        {&in_game, r + "/menu%20bg.png", "bg"},
        {&in_game, r + "/tex_mnu_title_bg.jpg", "jpg"},
        {&in_game, r + "//ui/./button.png", "png"},
        {&linked_in, t + "/linked-in/game/Textures/a.png", "hd"},
        {&moved, t + "/moved/game/Textures/b.png", "moved"},
        {&moved, t + "/disk/game/game/Textures/b.png", "moved"},
        // Links below the folder, whether they lead out or stay inside, and whether their target exists.
        {&in_game, r + "/link.png", refused},
        {&in_game, r + "/gone.png", refused},
        {&in_game, r + "/inner-link.png", refused},
        {&in_game, r + "/relative-link.png", refused},
        {&in_game, r + "/home-link/.ssh/id_ed25519", refused},
        {&in_game, r + "/home-link/.ssh/missing", refused},
        {&in_game, r + "/ui-link/button.png", refused},
        // What is not a regular file.
        {&in_game, r + "/pipe.png", refused},
        {&in_game, r + "/empty-dir", refused},
        {&in_game, r, refused},
        {&in_game, r + "/", refused},
        // Missing, outside, or not a path at all.
        {&in_game, r + "/missing.png", refused},
        {&in_game, r + "/no/such/folder.png", refused},
        {&in_game, r + "/../../../secret.txt", refused},
        {&in_game, r + "%2F..%2F..%2F..%2Fsecret.txt", refused},
        {&in_game, r + "/ui/../button.png", refused},
        // A parent part is refused even where it would come back to a file inside.
        {&in_game, r + "/ui/../menu%20bg.png", refused},
        {&in_game, r + "/ui%2F..%2Fmenu%20bg.png", refused},
        {&in_game, t + "/game/game/Textures2/x.png", refused},
        {&in_game, t + "/game/game/Other/x.png", refused},
        {&in_game, t + "/secret.txt", refused},
        {&in_game, "relative/x.png", refused},
        {&in_game, r + "/ui/button.png%00.txt", refused},
        {&in_game, r + "/ui/button.png%zz", refused},
        {&in_game, "", refused},
        // A folder that is a link out of its game folder serves nothing, by either name.
        {&linked_out, t + "/linked-out/game/Textures/.ssh/id_ed25519", refused},
        {&linked_out, t + "/home/.ssh/id_ed25519", refused},
        {&linked_out, t + "/linked-out/game/Textures/missing.png", refused},
    };
    // Both ways of opening beneath the folder: openat2, and the walk of a kernel without it.
    for (const bool walk : {false, true}) {
        util::force_component_walk(walk);
        for (const Case& c : cases) {
            EXPECT_EQ(served(*c.scope, c.path), c.body) << c.scope->root << " " << c.path << (walk ? " (walk)" : "");
        }
    }
    util::force_component_walk(false);
    EXPECT_EQ(served(std::nullopt, r + "/ui/button.png"), refused) << "no game folder at start";
    EXPECT_EQ(served(host::texture_scope(tmp / "nowhere"), r + "/ui/button.png"), refused);
    EXPECT_EQ(in_game.root, tmp / "game/game/Textures");
    EXPECT_EQ(in_game.within, tmp / "game");

    auto file = host::open_texture(in_game, r + "/ui/button.png");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->type, "image/png");
    EXPECT_EQ(file->size, 3U);
    file = host::open_texture(in_game, r + "/tex_mnu_title_bg.jpg");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->type, "image/jpeg");
}

// The path of each address the bridge's fileUrl makes for a hard name (the browser tests hold the same addresses)
// is decoded once, to that very name; a name that looks like an escape is not decoded again.
TEST(HostRules, TextureAddressesOfTheBridgeNameTheirFile) {
    TempDir tmp;
    const fs::path root = tmp / "game/game/Textures";
    struct Case {
        const char* name;
        const char* encoded;
    };
    const Case cases[] = {
        {"menu bg.png", "menu%20bg.png"},
        {"100%.png", "100%25.png"},
        {"%41.png", "%2541.png"},
        {"x#y.png", "x%23y.png"},
        {"why?.png", "why%3F.png"},
        {"caf\u00e9.png", "caf%C3%A9.png"},
        {"\U0001F642.png", "%F0%9F%99%82.png"},
        {"a+b&c=d;e,f:g@h$.png", "a%2Bb%26c%3Dd%3Be%2Cf%3Ag%40h%24.png"},
        {"it's (1)~!*-_.png", "it's%20(1)~!*-_.png"},
        {"back\\slash.png", "back%5Cslash.png"},
        {"tab\there.png", "tab%09here.png"},
        {"..dots...png", "..dots...png"},
        {"ends in #", "ends%20in%20%23"},
    };
    for (const Case& c : cases) write_file(root / c.name, std::string("file ") + c.name);
    write_file(root / "A.png", "decoded twice");
    const auto scope = host::texture_scope(tmp / "game");
    for (const Case& c : cases) {
        EXPECT_EQ(served(scope, root.string() + "/" + c.encoded), std::string("file ") + c.name) << c.encoded;
    }
}

TEST(HostRules, TextureFifoAnsweredAtOnce) {
    TempDir tmp;
    const fs::path root = tmp / "game/game/Textures";
    fs::create_directories(root);
    const fs::path fifo = root / "tex_mnu_title.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto scope = host::texture_scope(tmp / "game");
    auto answer = std::async(std::launch::async, [&] { return host::open_texture(scope, fifo.string()).has_value(); });
    const bool in_time = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) {
        // An open waiting for a writer: give it one, so the test ends either way.
        util::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        answer.wait();
    }
    EXPECT_TRUE(in_time) << "opening a FIFO waited for its other end";
    EXPECT_FALSE(answer.get()) << "a FIFO was served";
}

// A name swapped between a file, a link to a file outside and a FIFO while it is asked for: only the file inside is
// ever served, and no open waits for the FIFO's other end (the swapper's writer would then be served).
TEST(HostRules, TextureSwappedWhileAskedForIsServedOnlyAsTheFileInside) {
    TempDir tmp;
    const fs::path root = tmp / "game/game/Textures";
    fs::create_directories(root);
    const auto scope = host::texture_scope(tmp / "game");
    hosttest::Swapper swapper(root, "swap.png");
    ASSERT_TRUE(swapper.made());
    std::map<std::string, int> seen;
    for (int i = 0; i < 20000; ++i) {
        const auto body = served(scope, (root / "swap.png").string());
        ++seen[body ? "served " + *body : "refused"];
    }
    swapper.stop();
    std::string counts;
    for (const auto& [what, n] : seen) counts += what + ": " + std::to_string(n) + "; ";
    EXPECT_EQ(seen.count("served outside"), 0U) << counts;
    EXPECT_EQ(seen.count("served FIFO"), 0U) << counts;
    EXPECT_EQ(seen.count("served "), 0U) << counts;
    EXPECT_GT(seen["served inside"], 0) << counts;
    EXPECT_GT(seen["refused"], 0) << counts;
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
