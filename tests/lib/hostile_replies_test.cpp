// Replies built to exhaust memory or time, and redirects that leave loopback for plain http: the launcher and
// the command driver run under an address-space limit and answer each with that request's usual failure.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "content/content.hpp"
#include "content/sync.hpp"
#include "gw/gw.hpp"
#include "gw/request.hpp"
#include "support/content_server.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using testing_support::ContentServer;
using testing_support::EnvGuard;
using testing_support::FakeGateway;
using testing_support::FakeReply;
using testing_support::TempDir;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr const char* kPath = "Data/pack.bin";
// The launcher maps its window toolkit even when it never opens a window: give it room for that.
constexpr std::uint64_t kLauncherLimit = 900ULL << 20;
constexpr std::uint64_t kInvokeLimit = 512ULL << 20;

FakeReply bomb(std::uint64_t decoded = 3 * kGiB) {
    FakeReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.gzip_zeros = decoded;
    return r;
}

FakeReply endless(std::string head, std::uint64_t more = 3 * kGiB) {
    FakeReply r = FakeReply::json(std::move(head));
    r.filler = more;
    return r;
}

// The same reply sent in writes of 4 MiB with a pause after each, so the client takes it in pieces.
FakeReply in_pieces(FakeReply r) {
    r.trickle = std::size_t{4} << 20;
    return r;
}

class HostileReplies : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) env_.set(v, std::nullopt);
        env_.set("HOME", home_.path().string());
        testing_support::write_file(game() / "OrvaneMP.exe", "MZ");
    }
    [[nodiscard]] std::filesystem::path game() const { return home_ / ".local/share/QuellmoorVantor/game"; }

    // The program under `prlimit`, so a reply held whole would run it out of address space.
    static testing_support::RunResult limited(std::uint64_t limit, std::vector<std::string> args) {
        args.insert(args.begin(), {"prlimit", "--as=" + std::to_string(limit), "--"});
        return testing_support::run_program(args, {}, 120);
    }

    TempDir home_;
    EnvGuard env_;
};

// The record printed by `--sync`: one pretty JSON object on standard output.
util::Json printed_record(const testing_support::RunResult& r) {
    util::Json j = util::Json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out << r.err;
    return j;
}

TEST_F(HostileReplies, ManifestTooLargeForMemoryIsAnUnreachableServer) {
    if (::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not installed";
    ContentServer srv;
    srv.add_file("a.txt", "a");
    const std::string valid = srv.manifest_text();
    struct Case {
        const char* name;
        FakeReply reply;
    };
    const Case cases[] = {
        {"gzip bomb", bomb()},
        {"valid manifest followed by endless blanks", endless(valid)},
        // Within the cap, yet nested deeper than memory allows: the reader runs out of memory, not the job.
        {"nesting that exhausts memory", FakeReply::json(std::string(60U << 20, '['))},
    };
    for (const Case& c : cases) {
        srv.set_manifest_reply(c.reply);
        auto r = limited(kLauncherLimit, {testing_support::launcher_path().string(), "--sync", srv.host()});
        // A reply that held the run would see it killed at the time limit of `limited`: how long a finished run
        // took depends on the machine's load, not on the launcher.
        EXPECT_NE(r.status, 128 + SIGKILL) << c.name << ": still running at the time limit";
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        util::Json j = printed_record(r);
        EXPECT_EQ(j.value("ok", true), false) << c.name;
        EXPECT_EQ(j.value("error", ""), "update server unreachable") << c.name;

        auto inv = limited(kInvokeLimit, {testing_support::qv_invoke_path().string(), "sync",
                                          util::dump(util::Json{{"host", srv.host()}})});
        EXPECT_EQ(inv.status, 0) << c.name << ": " << inv.err;
        util::Json a = util::Json::parse(inv.out, nullptr, false);
        EXPECT_EQ(a.value("error", ""), "update server unreachable") << c.name << ": " << inv.out;
    }
    EXPECT_FALSE(std::filesystem::exists(game() / "a.txt"));
}

TEST_F(HostileReplies, ContentFileLongerThanItsSizeFailsThatFile) {
    if (::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not installed";
    struct Case {
        const char* name;
        std::optional<std::uint64_t> size;
        FakeReply reply;
    };
    const Case cases[] = {
        {"gzip bomb, size listed", 5, bomb()},
        {"endless body, size listed", 5, endless("12345")},
        {"one byte more than listed", 5, FakeReply::text("123456")},
        {"gzip bomb, no size listed", std::nullopt, bomb()},
    };
    for (const Case& c : cases) {
        ContentServer srv;
        srv.add_file("ok.txt", "fine");
        srv.list_only(kPath, util::sha256_hex("12345"), c.size);
        srv.serve_instead(kPath, c.reply);
        std::filesystem::remove(game() / "ok.txt");
        auto r = limited(kLauncherLimit, {testing_support::launcher_path().string(), "--sync", srv.host()});
        // Some files failed and another was written.
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        util::Json j = printed_record(r);
        EXPECT_EQ(j.value("ok", false), true) << c.name;
        EXPECT_EQ(j["updated"], util::Json::array({"ok.txt"})) << c.name;
        EXPECT_EQ(j["failed"], util::Json::array({kPath})) << c.name;
        EXPECT_FALSE(std::filesystem::exists(game() / kPath)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(game() / "Data/pack.download.tmp")) << c.name;
    }
}

TEST_F(HostileReplies, GatewayReplyTooLargeIsABadResponse) {
    if (::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not installed";
    FakeGateway gw;
    struct Case {
        const char* name;
        FakeReply reply;
    };
    const Case cases[] = {
        {"gzip bomb", bomb()},
        {"valid reply followed by endless blanks", endless(R"({"ok":true})")},
        {"just over the cap", endless(R"({"ok":true})", gw::kMaxReplyBytes)},
        {"just over the cap in pieces of 4 MiB, each far below it",
         in_pieces(endless(R"({"ok":true})", gw::kMaxReplyBytes))},
    };
    for (const Case& c : cases) {
        gw.set_default(c.reply);
        auto r = limited(kInvokeLimit, {testing_support::qv_invoke_path().string(), "session_logout",
                                        util::dump(util::Json{{"host", gw.host()}, {"token", "t"}})});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "{\"error\":\"bad response\",\"ok\":false}\n") << c.name;
        auto s = limited(kInvokeLimit, {testing_support::qv_invoke_path().string(), "status",
                                        util::dump(util::Json{{"host", gw.host()}})});
        EXPECT_EQ(s.status, 0) << c.name << ": " << s.err;
        EXPECT_EQ(s.out, R"({"reachable":false,"gateway":false,"database":false,"game_server":false,"players":0})"
                         "\n")
            << c.name;
    }
    // Right at the cap the reply still counts.
    gw.set_default(endless(R"({"ok":true})", gw::kMaxReplyBytes - 11));
    EXPECT_EQ(util::dump(gw::gw_json(gw.host(), "GET", "/x", std::nullopt, util::Json::object())), R"({"ok":true})");
}

// A million empty objects. The reader that rescanned its lists took half a minute on 300 000 of them, so it would
// take minutes here; one pass takes well under a second, plus the probe's own 1.2 s per attempt. The bound lies far
// from both, so that a loaded machine stretches the one without reaching it, and the other never comes near.
TEST_F(HostileReplies, StatusOfManySmallObjectsAnswersWithinItsBound) {
    constexpr int kObjects = 1000000;
    std::string many = "[";
    many.reserve(3 * kObjects + 2);
    for (int i = 0; i < kObjects; ++i) many += i != 0 ? ",{}" : "{}";
    many += "]";
    FakeGateway gw;
    gw.set_default(FakeReply::json(many));
    auto start = std::chrono::steady_clock::now();
    gw::StatusOut out = gw::status_cmd(gw.host());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(out.reachable);
    EXPECT_TRUE(out.gateway);
    EXPECT_LT(took, std::chrono::seconds(30));
    std::printf("status of %d objects: %lld ms\n", kObjects,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// The configured host is loopback; each redirect leads to plain http on a name that never resolves, so a
// followed redirect would fail with a lookup error instead of being refused, and nothing leaves the machine.
TEST_F(HostileReplies, RedirectFromLoopbackToAnotherHostOverHttpIsRefused) {
    const std::string far = "http://content.nowhere.invalid/";
    ContentServer srv;
    srv.add_file("a.txt", "a");
    srv.serve_instead("a.txt", FakeReply::redirect(far + "launcher/files/a.txt"));
    content::SyncOut out = content::run_sync(srv.host(), {});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.failed, std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(std::filesystem::exists(game() / "a.txt"));

    srv.set_manifest_reply(FakeReply::redirect(far + "launcher/manifest.json"));
    out = content::run_sync(srv.host(), {});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, std::optional<std::string>("update server unreachable"));

    FakeGateway gw;
    gw.set_default(FakeReply::redirect(far + "session/logout"));
    EXPECT_EQ(util::dump(gw::gw_json(gw.host(), "POST", "/session/logout", std::string("t"), util::Json::object())),
              R"({"error":"Couldn't reach the server.","ok":false})");
    // 0.0.0.0 is no loopback literal, yet a connection to it lands on this machine: a followed redirect would
    // show at `other`. Only the public request, which keeps following plain-http redirects, gets there.
    FakeGateway other;
    const std::string wildcard = "http://0.0.0.0:" + std::to_string(other.port());
    srv.set_manifest_reply(std::nullopt);
    srv.serve_instead("a.txt", FakeReply::redirect(wildcard + "/launcher/files/a.txt"));
    out = content::run_sync(srv.host(), {});
    EXPECT_EQ(out.failed, std::vector<std::string>{"a.txt"});
    gw.set_default(FakeReply::redirect(wildcard + "/session/logout"));
    EXPECT_EQ(util::dump(gw::gw_json(gw.host(), "POST", "/session/logout", std::string("t"), util::Json::object())),
              R"({"error":"Couldn't reach the server.","ok":false})");
    EXPECT_EQ(other.connections(), 0U);
    EXPECT_EQ(util::dump(gw::gw_json(gw.host(), "GET", "/public", std::nullopt, util::Json::object())),
              testing_support::kGatewayReplySorted);
    EXPECT_EQ(other.connections(), 1U);

    // The same redirect to a loopback target is followed.
    FakeGateway near;
    gw.set_default(FakeReply::redirect("http://" + near.host() + "/session/logout"));
    EXPECT_EQ(util::dump(gw::gw_json(gw.host(), "POST", "/session/logout", std::string("t"), util::Json::object())),
              testing_support::kGatewayReplySorted);
}

}  // namespace
