// A newcomer's first session in the real window: the player's own install and no copy yet, a sign-in at the gate,
// the first-time setup, then PLAY at once. The gateway's host serves two hook libraries that the player's install
// lacks; the game must start from a copy that holds them. The game is a fake wine on PATH whose stand-in runs for
// a moment, so the window follows a whole (short) session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "desktop.hpp"
#include "scenario.hpp"
#include "support/clone_home.hpp"
#include "support/content_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::Desktop;
using hosttest::Session;
using hosttest::TestHandle;
using testing_support::ContentServer;
using testing_support::FakeReply;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* kArenaLink = "BuildingBlocks/arena_link.dll";
constexpr const char* kQuickmatch = "BuildingBlocks/zz_quickmatch.dll";

// A game session follows every process named like the game, so this one shares the lock of the other sessions.
TEST(HostSetupEndToEnd, FirstPlayAfterSetupStartsTheGameWithTheServedHookLibraries) {
    Desktop desktop(1920, 1080, false);
    // What the window did goes to the log.
    hosttest::expect_scenario_passes(desktop, "FirstSetup", "setup: ");
}

TEST(HostScenario, DISABLED_FirstSetup) {
    const fs::path dir = hosttest::scenario_dir();
    ASSERT_FALSE(dir.empty());
    const char* home_var = std::getenv("HOME");
    ASSERT_NE(home_var, nullptr);
    const fs::path home(home_var);
    // The player's own install, in a place the launcher searches, without the hook libraries.
    content_testing::make_complete_install(home / "Games/Pennacor/Orvanhold");
    const fs::path clone = home / ".local/share/QuellmoorVantor/game";

    // The gateway's host: sign-in, session and ticket, and the content with the two hook libraries. They come
    // slowly, so that the player's PLAY lands while the copy is still being completed.
    ContentServer srv;
    const std::pair<const char*, const char*> libraries[] = {{kArenaLink, "arena link library"},
                                                             {kQuickmatch, "quick match library"}};
    for (const auto& [path, body] : libraries) {
        srv.add_file(path, body);
        FakeReply slow = FakeReply::text(body, 200, "application/octet-stream");
        slow.delay = 1500ms;
        srv.serve_instead(path, slow);
    }
    auto& gw = srv.http();
    hosttest::route_signed_in(gw, "tok-setup");
    gw.route("POST", "/session/ticket", FakeReply::json(R"({"ok":true,"ticket":"T-setup","name":"Deyro"})"));

    // The fake wine: notes which hook libraries the game folder holds when the game starts, and leaves a stand-in
    // named like the game running for a moment, past the window's minimise.
    const fs::path bin = dir / "bin";
    const fs::path record = dir / "wine.rec";
    write_file(bin / "wine", "#!/bin/bash\n{ echo \"argv=$*\"; ls BuildingBlocks; } > " + record.string() +
                                 "\n(exec -a OrvaneMP-stand-in sleep 4) &\nexit 0\n");
    ::chmod((bin / "wine").c_str(), 0755);
    ASSERT_EQ(::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1), 0);

    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(dir));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(hosttest::collect_errors_until_started(s, 20000));
    EXPECT_FALSE(fs::exists(clone));

    // Through the gate at the gateway's host; the wizard lies under it.
    auto typed = s.js(R"(
        (await import('/js/state.js')).SAVE.onboarded = {Deyro: 1};
        const set = (id, v) => { const f = document.getElementById(id); f.value = v;
                                 f.dispatchEvent(new Event('input', {bubbles: true})); };
        set('liUser', 'deyro'); set('liPass', 'pw'); set('liServer', ')" +
                      srv.host() + R"(');
        document.getElementById('liGo').click();
        return 1;)");
    ASSERT_TRUE(typed.ok) << typed.text;
    ASSERT_TRUE(s.spin_until(
        [&] {
            return s.js("return document.getElementById('login').classList.contains('hide') && "
                        "!document.getElementById('cloneWizard').hidden;")
                       .json() == true;
        },
        20000));

    // The first-time setup, then PLAY as soon as the page offers it.
    ASSERT_TRUE(s.js("document.getElementById('czGo').click(); return 1;").ok);
    ASSERT_TRUE(s.spin_until(
        [&] {
            return s.js("return document.getElementById('cloneWizard').hidden && "
                        "(await import('/js/boot.js')).found;")
                       .json() == true;
        },
        60000));
    auto pressed = s.js(R"(
        (await import('/js/ui.js')).setView('match');
        (await import('/js/match.js')).playGoto(['quick', '4']);
        document.getElementById('play').click();
        await new Promise((r) => setTimeout(r, 50));
        return {verifying: (await import('/js/install.js')).verifying?.() ?? null,
                label: document.querySelector('#play .play-label').textContent};)")
                       .json();
    std::printf("setup: PLAY pressed: %s\n", util::dump(pressed).c_str());

    // The game starts, runs its moment and ends; the window takes PLAY back.
    ASSERT_TRUE(s.spin_until([&] { return fs::exists(record); }, 60000)) << "the game never started";
    ASSERT_TRUE(s.spin_until(
        [&] {
            return s.js("return !(await import('/js/play.js')).launchBusy() && "
                        "document.querySelector('#play .play-label').textContent !== 'IN GAME';")
                       .json() == true;
        },
        90000));

    const std::string rec = read_file(record);
    std::string seen;
    for (const std::string& l : content_testing::lines_of(rec)) {
        if (l.rfind("zz_", 0) == 0 || l.rfind("arena_link", 0) == 0) seen += " " + l;
    }
    std::printf("setup: hook files in BuildingBlocks at the game's start:%s\n", seen.c_str());
    EXPECT_NE(rec.find("argv=" + (clone / "OrvaneMP.exe").string()), std::string::npos) << rec;
    EXPECT_NE(rec.find("arena_link.dll\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("zz_quickmatch.dll\n"), std::string::npos) << rec;
    EXPECT_EQ(read_file(clone / kArenaLink), "arena link library");
    EXPECT_EQ(read_file(clone / kQuickmatch), "quick match library");

    const std::string log = read_file(home / ".local/share/QuellmoorVantor/launcher.log");
    const auto play_line = log.find("play: dir=");
    ASSERT_NE(play_line, std::string::npos) << log;
    const std::string line = log.substr(play_line, log.find('\n', play_line) - play_line);
    std::printf("setup: %s\n", line.c_str());
    EXPECT_NE(line.find(" arena_link=true quickmatch=true "), std::string::npos) << line;

    // The content check of the new copy offered nothing: the verification had already brought the files in.
    auto page = s.js(R"(
        return {offer: document.getElementById('updateModal').getAttribute('aria-hidden'), errors: window.__errs};)")
                    .json();
    EXPECT_EQ(page["offer"], "true") << page;
    EXPECT_EQ(page["errors"], util::Json::array()) << page;
    std::printf("setup: files asked for: %zu, manifest asked for: %zu\n", srv.file_requests().size(),
                srv.manifest_requests());
}

}  // namespace
