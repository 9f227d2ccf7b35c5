// The demo run's stand-in game service, started as the demo starts it, answers the road a newcomer takes: the
// printed account signs in, the player's install it made imports, the served game and hook libraries sync, a played
// match reaches the career and the roster, and a content patch and a newer launcher release are served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "gw/request.hpp"
#include "support/launcher_home.hpp"
#include "support/temp_dir.hpp"
#include "update/update.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::LauncherHome;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kGameBytes = "MZ stand-in game bytes";

// qv-demo-server as a child, with what it printed until it was ready; stopped (SIGTERM, then SIGKILL) at the end.
class DemoServer {
public:
    explicit DemoServer(const std::vector<std::string>& args) {
        std::vector<std::string> argv_s{QV_DEMO_SERVER};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(argv_s.size() + 1);
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (printed_.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            printed_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
    }
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;
    ~DemoServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
            ::usleep(50 * 1000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
    }

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool ready() const { return pid_ > 0 && printed_.find("ready\n") != std::string::npos; }
    [[nodiscard]] const std::string& printed() const { return printed_; }
    // The value printed after "  LABEL:" on a line of its own.
    [[nodiscard]] std::string value(const std::string& label) const {
        std::smatch m;
        if (std::regex_search(printed_, m, std::regex("\\n  " + label + ": +([^\\n]+)\\n"))) return m[1];
        return {};
    }
    [[nodiscard]] std::string host() const {
        std::smatch m;
        if (std::regex_search(printed_, m, std::regex(R"(on (127\.0\.0\.1:[0-9]+)\n)"))) return m[1];
        return {};
    }

private:
    pid_t pid_ = -1;
    std::string printed_;
};

util::Json answer_of(const RunResult& r) {
    return r.status == 0 ? util::Json::parse(r.out, nullptr, false) : util::Json();
}

class DemoRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // As the demo run starts it.
        write_file(tmp_ / "stand-in" / util::kExe, kGameBytes);
        server_ = std::make_unique<DemoServer>(std::vector<std::string>{"--port", "0", "--game-dir",
                                                                        (tmp_ / "stand-in").string(), "--install",
                                                                        own().string(), "--match-delay-ms", "0"});
        ASSERT_TRUE(server_->ready()) << server_->printed();
        host_ = server_->host();
        user_ = server_->value("user");
        password_ = server_->value("password");
        ASSERT_FALSE(host_.empty()) << server_->printed();
    }

    [[nodiscard]] fs::path own() const { return tmp_ / "own install"; }
    [[nodiscard]] util::Json invoke(const std::string& command, const util::Json& args) const {
        RunResult r = home_.invoke(command, args.dump(), {{"ORVANE_GAME_DIR", own().string()}});
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        return answer_of(r);
    }
    [[nodiscard]] std::string token() const {
        util::Json login = invoke("session_login", {{"host", host_}, {"username", user_}, {"password", password_}});
        EXPECT_EQ(login.value("ok", false), true) << login;
        return login.value("token", std::string());
    }

    TempDir tmp_;
    LauncherHome home_{false};
    std::unique_ptr<DemoServer> server_;
    std::string host_, user_, password_;
};

// The launcher follows a game session by every process whose command line holds the game's name: a service started
// with its stand-in game named there would hold every PLAY "in game" for as long as it runs.
TEST_F(DemoRoad, ItsCommandLineNeverNamesTheGame) {
    std::string cmdline = read_file("/proc/" + std::to_string(server_->pid()) + "/cmdline");
    std::transform(cmdline.begin(), cmdline.end(), cmdline.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(cmdline.find("orvanemp"), std::string::npos) << cmdline;
}

TEST_F(DemoRoad, TheAccountItPrintsSignsInAndNoOtherDoes) {
    EXPECT_EQ(user_, "demo");
    EXPECT_GE(password_.size(), 8U) << server_->printed();
    EXPECT_NE(server_->printed().find("your own install of the game: " + own().string()), std::string::npos);

    struct Case {
        const char* what;
        std::string user, password;
        bool ok;
    };
    const Case cases[] = {
        {"the printed account", user_, password_, true},
        {"its name in capitals", "DEMO", password_, true},
        {"a wrong password", user_, password_ + "x", false},
        {"another account", "deyro", password_, false},
    };
    for (const Case& c : cases) {
        util::Json gate = invoke("gw_login", {{"host", host_}, {"username", c.user}, {"password", c.password}});
        EXPECT_EQ(gate.value("ok", !c.ok), c.ok) << c.what << ": " << gate;
        util::Json session = invoke("session_login", {{"host", host_}, {"username", c.user}, {"password", c.password}});
        EXPECT_EQ(session.value("ok", !c.ok), c.ok) << c.what << ": " << session;
        util::Json ticket = invoke("gw_ticket", {{"host", host_}, {"username", c.user}, {"password", c.password}});
        EXPECT_EQ(ticket.value("ok", !c.ok), c.ok) << c.what << ": " << ticket;
        if (c.ok) {
            EXPECT_EQ(gate["screen_name"], "demo") << c.what;
        } else {
            EXPECT_EQ(gate["error"], "Invalid username or password.") << c.what;
        }
    }

    const std::string tok = token();
    ASSERT_FALSE(tok.empty());
    util::Json ticket = invoke("gw_ticket_session", {{"host", host_}, {"token", tok}});
    EXPECT_EQ(ticket.value("ok", false), true) << ticket;
    EXPECT_FALSE(ticket.value("ticket", std::string()).empty()) << ticket;
    // A token the service never handed out is refused with the words that make the page sign in again.
    util::Json stale = invoke("gw_ticket_session", {{"host", host_}, {"token", "not-the-token"}});
    EXPECT_EQ(stale.value("ok", true), false) << stale;
    EXPECT_NE(stale.value("error", std::string()).find("signed in"), std::string::npos) << stale;
}

// Every gateway answer the page asks for on its first screens comes back as a success, so it shows no error.
TEST_F(DemoRoad, ThePagesFirstQuestionsAreAnswered) {
    const std::string tok = token();
    util::Json status = invoke("status", {{"host", host_}});
    EXPECT_EQ(status["reachable"], true) << status;
    EXPECT_EQ(status["game_server"], true) << status;

    struct Case {
        const char* command;
        util::Json args;
        const char* member;  // a member the page reads from the answer
    };
    const Case cases[] = {
        {"session_ping", {{"host", host_}, {"token", tok}, {"status", ""}}, "ok"},
        {"friends_list", {{"host", host_}, {"token", tok}}, "friends"},
        {"friends_recent", {{"host", host_}, {"token", tok}}, "recent"},
        {"invite_outgoing", {{"host", host_}, {"token", tok}}, "ok"},
        {"party_get", {{"host", host_}, {"token", tok}}, "party"},
        {"characters_list", {{"host", host_}, {"token", tok}}, "characters"},
        {"kelding_families", {{"host", host_}}, "families"},
        {"xp_rates", {{"host", host_}}, "rates"},
        {"leaderboard", {{"host", host_}}, "board"},
        {"career", {{"host", host_}, {"name", "demo"}}, "recent"},
        {"ranked_me", {{"host", host_}, {"token", tok}, {"mode", "solo"}}, "ranked"},
    };
    for (const Case& c : cases) {
        util::Json r = invoke(c.command, c.args);
        EXPECT_EQ(r.value("ok", false), true) << c.command << ": " << r;
        EXPECT_TRUE(r.is_object() && r.contains(c.member)) << c.command << ": " << r;
    }
}

TEST_F(DemoRoad, TheFirstTimeSetupImportsItsInstallAndSyncsTheServedGame) {
    ASSERT_EQ(read_file(own() / util::kExe), kGameBytes);
    EXPECT_FALSE(fs::exists(own() / "BuildingBlocks/arena_link.dll"));

    util::Json clone = invoke("prepare_clone", util::Json::object());
    ASSERT_EQ(clone.value("ok", false), true) << clone;
    util::Json sync = invoke("sync", {{"host", host_}});
    ASSERT_EQ(sync.value("ok", false), true) << sync;
    EXPECT_EQ(sync["failed"], util::Json::array()) << sync;
    const fs::path game = home_.root() / "data/QuellmoorVantor/game";
    EXPECT_EQ(read_file(game / util::kExe), kGameBytes);
    EXPECT_TRUE(fs::is_regular_file(game / "BuildingBlocks/arena_link.dll")) << sync;
    EXPECT_TRUE(fs::is_regular_file(game / "BuildingBlocks/zz_quickmatch.dll")) << sync;

    util::Json check = invoke("check_updates", {{"host", host_}});
    EXPECT_EQ(check.value("content_files", -1), 0) << check;
}

// The launcher asks for the client configuration at every PLAY: from then on the match is in the account's career,
// its replay and its roster, and a content patch is out.
TEST_F(DemoRoad, APlayedMatchReachesTheCareerTheRosterAndBringsAPatch) {
    const std::string tok = token();
    ASSERT_EQ(invoke("prepare_clone", util::Json::object()).value("ok", false), true);
    ASSERT_EQ(invoke("sync", {{"host", host_}}).value("ok", false), true);
    util::Json before = invoke("career", {{"host", host_}, {"name", "demo"}});
    util::Json roster_before = invoke("characters_list", {{"host", host_}, {"token", tok}});
    EXPECT_EQ(before["recent"], util::Json::array()) << before;

    const auto t0 =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    util::Json config = gw::gw_json(host_, "GET", "/launcher/client-config", std::nullopt, util::Json::object());
    EXPECT_EQ(config.value("close_delay_s", -1), 3) << config;

    util::Json after = invoke("career", {{"host", host_}, {"name", "demo"}});
    ASSERT_EQ(after["recent"].size(), 1U) << after;
    const util::Json& m = after["recent"][0];
    EXPECT_EQ(m["result"], "win") << m;
    EXPECT_GE(m.value("when", std::int64_t{0}), t0) << m;
    EXPECT_GT(after.value("kills", 0), before.value("kills", 0)) << after;
    EXPECT_GT(after.value("rating", 0), before.value("rating", 0)) << after;

    util::Json roster = invoke("characters_list", {{"host", host_}, {"token", tok}});
    EXPECT_GT(roster["characters"][0].value("xp", 0), roster_before["characters"][0].value("xp", 0)) << roster;

    util::Json replay = invoke("match_replay", {{"host", host_}, {"uid", m.value("uid", std::string())}});
    EXPECT_GT(replay["meta"].value("duration", 0), 0) << replay;
    ASSERT_FALSE(replay["events"].empty()) << replay;
    // The card credits hits by the account part of the actor's name (before a ":").
    const std::string actor = replay["events"][0].value("actor", std::string());
    EXPECT_EQ(actor.substr(0, actor.find(':')), "demo") << replay;
    // The viewer links events to the players it draws by name.
    ASSERT_FALSE(replay["frames"].empty()) << replay;
    std::set<std::string> drawn;
    for (const util::Json& p : replay["frames"][0]["players"]) drawn.insert(p.value("n", std::string()));
    EXPECT_EQ(drawn.size(), 4U) << replay["frames"][0];
    for (const util::Json& e : replay["events"]) {
        EXPECT_TRUE(drawn.contains(e.value("actor", std::string()))) << e;
        EXPECT_TRUE(drawn.contains(e.value("target", std::string()))) << e;
    }
    EXPECT_EQ(invoke("match_replay", {{"host", host_}, {"uid", "demo-99"}}).value("ok", true), false);

    util::Json check = invoke("check_updates", {{"host", host_}});
    EXPECT_EQ(check.value("content_files", -1), 1) << check;
}

// The release endpoint names a launcher newer than this one (the launcher itself asks it over verified https only).
TEST_F(DemoRoad, ItsReleaseEndpointOffersANewerLauncher) {
    util::Json doc = gw::gw_json(host_, "GET", "/launcher-releases/releases/latest/download/latest.json", std::nullopt,
                                 util::Json::object());
    ASSERT_TRUE(doc.is_object()) << doc;
    EXPECT_TRUE(update::version_gt(doc.value("version", std::string()), util::kVersion)) << doc;
}

}  // namespace
