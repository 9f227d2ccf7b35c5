// What a verification tells about the served files when the content server cannot send them: whether the clone
// lacks any, judged by the list the server sent last, and how long the verification waits on such a server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/content_commands.hpp"
#include "content/manifest.hpp"
#include "content/sync.hpp"
#include "support/clone_home.hpp"
#include "support/content_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using content_testing::CloneHome;
using testing_support::ContentServer;
using testing_support::FakeReply;
using testing_support::read_file;
using testing_support::write_file;
using Fault = FakeReply::Fault;

constexpr const char* kArenaLink = "BuildingBlocks/arena_link.dll";
constexpr const char* kQuickmatch = "BuildingBlocks/zz_quickmatch.dll";
constexpr const char* kStone = "Textures/stone.dds";

// A content server as a normal setup meets it: the two hook libraries and one more file, each of 4 KiB, so a
// trickle of a byte a second takes over an hour to send one.
void serve_game(ContentServer& srv) {
    srv.add_file(kArenaLink, std::string(4096, 'A'));
    srv.add_file(kQuickmatch, std::string(4096, 'Q'));
    srv.add_file(kStone, std::string(4096, 'S'));
    srv.set_required_json(R"([{"path":"OrvaneMP.exe"}])");
}

// The report's JSON, as the page reads it.
util::OJson verify(const std::string& host) {
    util::OJson j = app::verify_install_cmd(host, false);
    return j;
}

bool flag(const util::OJson& j, const char* key, bool absent) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : absent;
}

std::string refusing_host() { return "127.0.0.1:" + std::to_string(testing_support::closed_port()); }

// After a setup that fetched every served file, a second verification meets the server and the clone as each case
// leaves them: the page asks before a launch only when `served_missing` says the clone lacks a served file.
TEST(ServedFiles, ACloneLacksServedFilesOnlyWhenOneIsMissingOrChanged) {
    const fs::path elsewhere_list = "elsewhere.files";
    struct Case {
        const char* name;
        std::function<void(CloneHome&, ContentServer&)> change;  // the clone, the kept list or the server, after setup
        bool refused;                                            // the second verification reaches no server
        bool no_host;
        bool fetch_failed;
        bool served_missing;
    };
    auto drop = [](const char* rel) { return [rel](CloneHome& h, ContentServer&) { fs::remove(h.game() / rel); }; };
    auto kept = [](CloneHome& h) { return h.data() / "served.files"; };
    const std::vector<Case> cases = {
        {"every served file in place, the server refuses", {}, true, false, true, false},
        {"a listed file changed since, the server refuses",
         [](CloneHome& h, ContentServer&) { write_file(h.game() / kStone, "STONE, EDITED"); }, true, false, true, true},
        {"a listed file gone, the server refuses", drop(kStone), true, false, true, true},
        {"a hook library gone, the server refuses", drop(kQuickmatch), true, false, true, true},
        // An older launcher kept no list: the hook libraries alone tell.
        {"no list kept, the hook libraries in place, the server refuses",
         [kept](CloneHome& h, ContentServer&) { fs::remove(kept(h)); }, true, false, true, false},
        {"no list kept, a hook library gone, the server refuses",
         [kept](CloneHome& h, ContentServer&) {
             fs::remove(kept(h));
             fs::remove(h.game() / kArenaLink);
         },
         true, false, true, true},
        // The page's own sync and the headless one keep the list as well.
        {"the list kept by a sync, a listed file changed since, the server refuses",
         [kept](CloneHome& h, ContentServer& s) {
             fs::remove(kept(h));
             ASSERT_TRUE(content::run_sync(s.host(), {}).ok);
             write_file(h.game() / kStone, "STONE, EDITED");
         },
         true, false, true, true},
        {"the kept list unreadable, the server refuses",
         [kept](CloneHome& h, ContentServer&) { write_file(kept(h), R"({"files":[{"path":)"); }, true, false, true,
         false},
        // A list planted elsewhere that names a file the clone lacks: followed, it would say the clone lacks it.
        {"the kept list a link, the server refuses",
         [kept, elsewhere_list](CloneHome& h, ContentServer&) {
             const std::string planted = R"({"files":[{"path":"gone.pak","sha256":")" + std::string(64, '0') + "\"}]}";
             write_file(h.root() / elsewhere_list, planted);
             fs::remove(kept(h));
             fs::create_symlink(h.root() / elsewhere_list, kept(h));
         },
         true, false, true, false},
        {"the kept list a FIFO, the server refuses",
         [kept](CloneHome& h, ContentServer&) {
             fs::remove(kept(h));
             ASSERT_EQ(::mkfifo(kept(h).c_str(), 0600), 0);
         },
         true, false, true, false},
        {"every served file in place, the server answers", {}, false, false, false, false},
        {"a file gone, the server sends it", drop(kStone), false, false, false, false},
        {"a file gone, the server refuses that file",
         [](CloneHome& h, ContentServer& s) {
             fs::remove(h.game() / kStone);
             s.serve_instead(kStone, FakeReply::text("busy", 503));
         },
         false, false, true, true},
        {"a file gone, the manifest gone by the healing sync",
         [](CloneHome& h, ContentServer& s) {
             fs::remove(h.game() / kStone);
             s.set_manifest_reply_from(s.manifest_requests() + 2, FakeReply::text("later", 503));
         },
         false, false, true, true},
        // Nothing was asked of a server: nothing to tell.
        {"no host, a hook library gone", drop(kArenaLink), false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloneHome home;
        ContentServer srv;
        serve_game(srv);
        util::OJson setup = verify(srv.host());
        ASSERT_EQ(setup["repaired"].size(), 3U);
        EXPECT_FALSE(flag(setup, "served_missing", true));
        // What the setup kept reads back as the manifest's files.
        auto kept_list = content::parse_manifest(read_file(kept(home)));
        ASSERT_TRUE(kept_list);
        EXPECT_EQ(kept_list->files.size(), 3U);

        if (c.change) c.change(home, srv);
        std::string host = srv.host();
        if (c.refused) host = refusing_host();
        if (c.no_host) host.clear();
        util::OJson r = verify(host);
        EXPECT_EQ(flag(r, "fetch_failed", !c.fetch_failed), c.fetch_failed);
        EXPECT_EQ(flag(r, "served_missing", !c.served_missing), c.served_missing);
        // The report file says the same, in its last member.
        const std::string file = read_file(home.data() / "verify.report");
        EXPECT_TRUE(file.ends_with(std::string("\"served_missing\": ") + (c.served_missing ? "true" : "false") + "\n}"))
            << file;
    }
}

// How long one verification waits on a server that holds every request open, or sends a byte a second: all its
// requests together (the manifest over https and http, then each file of the healing sync one after the other)
// end within its time, and what it could not fetch is reported as lacking.
struct SlowCase {
    const char* name;
    std::function<void(ContentServer&)> serve;
    bool silent = false;  // asked at a port that accepts connections and never reads them
};

void expect_bounded(const std::vector<SlowCase>& cases) {
    // The verification's own time, and room for the hashing and the windowed rebuild around it.
    constexpr auto kBound = std::chrono::seconds(20) + std::chrono::seconds(8);
    for (const SlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        CloneHome home;
        ContentServer srv;
        serve_game(srv);
        c.serve(srv);
        testing_support::SilentListener silent;
        const std::string host = c.silent ? silent.host() : srv.host();
        const auto t0 = std::chrono::steady_clock::now();
        util::OJson r = verify(host);
        const auto waited = std::chrono::steady_clock::now() - t0;
        std::printf("%s: %.1f s\n", c.name, std::chrono::duration<double>(waited).count());
        EXPECT_LT(waited, kBound);
        EXPECT_TRUE(flag(r, "fetch_failed", false));
        EXPECT_TRUE(flag(r, "served_missing", false));
        std::error_code ec;
        EXPECT_FALSE(fs::exists(home.game() / kArenaLink, ec));
        EXPECT_FALSE(fs::exists(home.game() / kQuickmatch, ec));
    }
}

constexpr auto kLong = std::chrono::minutes(10);  // longer than any wait the verification may make

TEST(ServedFiles, AVerificationWaitsOnAServerThatNeverAnswersAtMostItsTime) {
    expect_bounded({
        {"nothing ever answered", [](ContentServer&) {}, true},
        {"the manifest served, each file request held open",
         [](ContentServer& s) {
             for (const char* p : {kArenaLink, kQuickmatch, kStone})
                 s.serve_instead(p, FakeReply::failing(Fault::Hang, kLong));
         }},
    });
}

TEST(ServedFiles, AVerificationWaitsOnAServerThatSendsAByteASecondAtMostItsTime) {
    auto trickle = [] {
        FakeReply r = FakeReply::text("");
        r.filler = 4096;
        r.filler_piece = 1;
        r.filler_pause = std::chrono::seconds(1);
        return r;
    };
    expect_bounded({
        {"the manifest a byte a second",
         [&](ContentServer& s) {
             FakeReply r = trickle();
             r.body = s.manifest_text();
             r.filler = 4096;  // white space after the document, as slow as the rest
             s.set_manifest_reply(r);
         }},
        {"the manifest served, each file a byte a second",
         [&](ContentServer& s) {
             for (const char* p : {kArenaLink, kQuickmatch, kStone}) s.serve_instead(p, trickle());
         }},
    });
}

}  // namespace
