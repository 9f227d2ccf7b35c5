// The account check, the reset of game-local state and the reset and uninstall commands.
#include "install/local_state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "install/install.hpp"
#include "support/bounded.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/play_in_flight.hpp"

namespace {

using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// A private HOME whose data folder is HOME/.local/share/QuellmoorVantor, in this process and in children.
class LocalState : public ::testing::Test {
protected:
    void SetUp() override {
        // Each of these variables could point to a data or config folder of its own. With all four
        // unset, HOME alone decides where the tests read, write and delete, which keeps them out
        // of a real install.
        for (const char* v : {"LOCALAPPDATA", "XDG_DATA_HOME", "APPDATA", "XDG_CONFIG_HOME"}) env_.set(v, std::nullopt);
        env_.set("HOME", (tmp_ / "home").string());
        fs::create_directories(tmp_ / "home");
    }
    [[nodiscard]] fs::path data() const { return tmp_ / "home/.local/share/QuellmoorVantor"; }
    [[nodiscard]] fs::path game() const { return data() / "game"; }
    [[nodiscard]] std::string log() const { return read_file(data() / "launcher.log"); }
    // Runs the command in a separate process, so a test sees what a caller would see: the exit
    // status, the answer on standard output, the error text on standard error and the files left
    // on disk.
    [[nodiscard]] testing_support::RunResult invoke(const std::string& cmd) const {
        return run_program({testing_support::qv_invoke_path().string(), cmd}, {{"HOME", (tmp_ / "home").string()}});
    }

    TempDir tmp_;
    // Members are destroyed in reverse order, so this guard goes before the folder that HOME
    // points into.
    EnvGuard env_;
};

TEST(AccountChanged, Table) {
    TempDir tmp;
    // An account counts as changed only when both names are known and still differ after trimming
    // and case folding. An empty, blank, missing or undecodable stored name, or an empty new name,
    // gives false.
    struct Case {
        const char* stored;  // nullptr: no file
        const char* name;
        bool changed;
    };
    // The two accented rows spell the capital and small form of one letter in UTF-8. They differ
    // because folding stops at ASCII. In the last row the stored name is wrapped in a no-break
    // space and an ideographic space, which are trimmed just like ASCII blanks, so zed equals ZED.
    const Case cases[] = {
        {"Alice", "alice", false},
        {"ALICE", "Alice", false},
        {"  bob\n", "bob", false},
        {"bob", "bobby", true},
        {"Bob", "carol", true},
        {"", "carol", false},
        {" \n\t", "carol", false},
        {nullptr, "carol", false},
        {"dave", "", false},
        {"\xc3\x89ric", "\xc3\xa9ric", true},  // only ASCII letters fold
        {"eve\xff", "mallory", false},         // not UTF-8: as if unreadable
        {"\u00a0zed\u3000", "ZED", false},
    };
    for (const Case& c : cases) {
        fs::path state = tmp / "account.state";
        // Without this, the nullptr row would read the blank file written by the row before it and
        // would not test a missing file.
        fs::remove(state);
        if (c.stored != nullptr) write_file(state, c.stored);
        EXPECT_EQ(install::account_changed(state, c.name), c.changed)
            << (c.stored != nullptr ? c.stored : "(none)") << " vs " << c.name;
    }
}

TEST_F(LocalState, ResetThroughInvokeRemovesExactlyTheCandidates) {
    fs::path g = game();
    fs::path bb = g / "BuildingBlocks";
    write_file(g / "OrvaneMP.exe", "MZ");
    const char* removed_fixed[] = {"BuildingBlocks/zz_quickmatch.creds", "BuildingBlocks/zz_quickmatch.authfail",
                                   "BuildingBlocks/zz_loading.ini",      "BuildingBlocks/zz_loading.bmp",
                                   "BuildingBlocks/zz_quickmatch.log",   "zz_quickmatch.log"};
    for (const char* rel : removed_fixed) {
        // This one name gets no file because a folder is created there further down, and both
        // cannot exist under one path.
        if (std::string_view(rel) != "BuildingBlocks/zz_loading.ini") write_file(g / rel, "x");
    }
    // Two rules pick these names. One is the exact, case-sensitive prefix "zz_quickmatch.log.",
    // even with nothing after the dot. The other is a name holding both tnl and hook, in either
    // order and any letter case.
    const std::set<std::string> top = {"zz_quickmatch.log.1", "zz_quickmatch.log.", "TnlHookState.dat",
                                       "ZZ_QUICKMATCH.LOG.tnl-hook", "hook_tnl_link"};
    const std::set<std::string> blocks = {"BuildingBlocks/zz_quickmatch.log.2", "BuildingBlocks/myTNL_HOOK.cfg"};
    for (const std::string& rel : top) {
        if (rel != "hook_tnl_link") write_file(g / rel, "x");
    }
    for (const std::string& rel : blocks) write_file(g / rel, "x");
    // A link to a file outside: the link goes, its target stays.
    write_file(tmp_ / "outside.txt", "keep");
    fs::create_symlink(tmp_ / "outside.txt", g / "hook_tnl_link");
    // Near misses for both rules: the log prefix in capitals without tnl or hook, matching names
    // one folder too deep, a name with only "link" in it, and a log name one letter short.
    const char* kept[] = {
        "ZZ_QUICKMATCH.LOG.3",           "Config.ini",      "sub/tnlhook.txt", "BuildingBlocks/sub/tnlhook.txt",
        "BuildingBlocks/arena_link.ini", "zz_quickmatch.lo"};
    for (const char* rel : kept) write_file(g / rel, "x");
    // The folder's name would match if it were a file, so its survival shows that matching alone
    // does not remove folders.
    fs::create_directories(g / "tnlhook_dir/inner");
    fs::create_directories(bb / "zz_loading.ini");  // a folder under a fixed name stays

    auto r = invoke("reset_local_state");
    ASSERT_EQ(r.status, 0) << r.err;
    util::Json answer = util::Json::parse(r.out);
    ASSERT_TRUE(answer.is_array());
    std::vector<std::string> got = answer.get<std::vector<std::string>>();
    // Five fixed names, five matches in the game folder and two in BuildingBlocks make twelve
    // entries.
    ASSERT_EQ(got.size(), 5 + top.size() + blocks.size()) << r.out;
    // Fixed names first, in their order (the folder at zz_loading.ini is passed over), then the game
    // folder's matches, then those of BuildingBlocks.
    const std::vector<std::string> fixed_removed = {removed_fixed[0], removed_fixed[1], removed_fixed[3],
                                                    removed_fixed[4], removed_fixed[5]};
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), fixed_removed);
    // Directory iteration has no specified order, so each group of matches is compared as a set.
    // Only the order of the groups is fixed: entries 5 to 9 here, then 10 and 11.
    EXPECT_EQ(std::set<std::string>(got.begin() + 5, got.begin() + 5 + static_cast<long>(top.size())), top);
    EXPECT_EQ(std::set<std::string>(got.begin() + 5 + static_cast<long>(top.size()), got.end()), blocks);
    // symlink_status looks at the link itself, so a link left behind would count even if its
    // target were gone.
    for (const std::string& rel : got) EXPECT_FALSE(fs::exists(fs::symlink_status(g / rel))) << rel;
    for (const char* rel : kept) EXPECT_TRUE(fs::exists(g / rel)) << rel;
    EXPECT_TRUE(fs::is_directory(g / "tnlhook_dir/inner"));
    EXPECT_TRUE(fs::is_directory(bb / "zz_loading.ini"));
    EXPECT_EQ(read_file(tmp_ / "outside.txt"), "keep");
    EXPECT_NE(log().find("Z reset_local_state: removed " + util::debug_list(got) + "\n"), std::string::npos) << log();

    // Nothing left to remove: an empty answer, and still the log line.
    r = invoke("reset_local_state");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
    // The first run's log line lists names between its brackets, so this text can only come from
    // the second run.
    EXPECT_NE(log().find("Z reset_local_state: removed []\n"), std::string::npos) << log();
}

TEST_F(LocalState, ResetWithoutGameFolderRejects) {
    fs::create_directories(game());  // a folder without either executable is no game folder
    auto r = invoke("reset_local_state");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("game folder not found"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(LocalState, ResetNeverDeletesThroughALinkedFolder) {
    // BuildingBlocks as a link to a folder elsewhere: nothing in it is touched.
    write_file(game() / "OrvaneMP.exe", "MZ");
    write_file(tmp_ / "elsewhere/zz_quickmatch.creds", "secret");
    write_file(tmp_ / "elsewhere/tnlhook.dll", "lib");
    fs::create_symlink(tmp_ / "elsewhere", game() / "BuildingBlocks");
    write_file(game() / "zz_quickmatch.log", "x");
    // The folder elsewhere holds one fixed name and one pattern match, so both ways of choosing
    // files are tested against the link. Only the log directly in the game folder may be removed.
    EXPECT_EQ(install::reset_game_local_state(game()), std::vector<std::string>{"zz_quickmatch.log"});
    EXPECT_TRUE(fs::exists(tmp_ / "elsewhere/zz_quickmatch.creds"));
    EXPECT_TRUE(fs::exists(tmp_ / "elsewhere/tnlhook.dll"));
    // Called directly, the function answers a missing folder with an empty list, while the command
    // above rejects a folder without the game's executable.
    EXPECT_TRUE(install::reset_game_local_state(tmp_ / "missing").empty());
}

TEST_F(LocalState, UninstallThroughInvoke) {
    write_file(game() / "OrvaneMP.exe", "MZ");
    write_file(data() / "verify.state", "{}");
    // This old line must be gone afterwards, which shows that the log is deleted with the rest and
    // then started anew.
    write_file(data() / "launcher.log", "old line\n");
    write_file(tmp_ / "home/.config/quellmoor-launcher.path", "/somewhere");
    write_file(tmp_ / "outside/keep.txt", "keep");
    fs::create_symlink(tmp_ / "outside", data() / "link-out");
    fs::create_symlink(tmp_ / "outside/keep.txt", game() / "keep-link");

    auto r = invoke("uninstall_game_data");
    ASSERT_EQ(r.status, 0) << r.err;
    util::Json want = {{"ok", true}, {"path", data().string()}, {"error", nullptr}};
    EXPECT_EQ(util::Json::parse(r.out), want) << r.out;
    // The parsed comparison is about values, so the order of the printed fields is checked on the
    // raw text. The twelve characters run from the opening brace to the quote that starts the
    // second field name.
    EXPECT_EQ(r.out.substr(0, 12), R"({"ok":true,")") << "fields in record order";
    // A new data folder holding only the fresh log with its one line.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"launcher.log"});
    std::string text = log();
    // Stops the test before the fixed positions below are read from a log that is too short. The
    // time stamp takes 19 characters, the Z stands at index 19, and the message starts at index
    // 20.
    ASSERT_GT(text.size(), 20U);
    EXPECT_EQ(text[19], 'Z');
    EXPECT_EQ(text.substr(20), " uninstall_game_data: removed the launcher-owned install + state\n")
        << "only the new line";
    EXPECT_EQ(read_file(tmp_ / "outside/keep.txt"), "keep") << "links are removed, never followed";
    EXPECT_TRUE(fs::exists(tmp_ / "home/.config/quellmoor-launcher.path"));

    // Nothing on disk: still ok, and a data folder with only the log.
    fs::remove_all(data());
    r = invoke("uninstall_game_data");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(util::Json::parse(r.out)["ok"], true);
    EXPECT_TRUE(fs::is_regular_file(data() / "launcher.log"));
}

TEST_F(LocalState, UninstallRefusals) {
    write_file(game() / "OrvaneMP.exe", "MZ");
    // The flag is shared by the whole process, so it is cleared right after the call and before
    // any check. HOME is still set here, which leaves the running game as the reason for the
    // refusal.
    launch::PLAY_IN_FLIGHT = true;
    install::UninstallOut out = install::uninstall_game_data_cmd();
    launch::PLAY_IN_FLIGHT = false;
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.path, std::nullopt);
    EXPECT_EQ(out.error, "close the game first");
    EXPECT_TRUE(fs::exists(game() / "OrvaneMP.exe")) << "nothing deleted while a launch is in flight";

    // SetUp already cleared the other folder variables, so without HOME there is nothing to derive
    // a data folder from.
    env_.set("HOME", std::nullopt);
    out = install::uninstall_game_data_cmd();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "no home dir");
}

// An account.state replaced by a FIFO, a link or a huge file reads as no account recorded, at once.
TEST(AccountChanged, HostileStateFileReadsAsNone) {
    for (const testing_support::HostileCase& c : testing_support::kHostileCases) {
        TempDir t;
        const fs::path state = t / "data/account.state";
        // The planted name is alice and the question is about bob. Had the planted content been
        // read and used, the answer would be 1, so a 0 shows that it was ignored.
        testing_support::plant_hostile(c.kind, state, t / "outside/name.txt", "alice");
        // Opening a FIFO for reading can block until a writer appears. The time bound turns such a
        // hang into a failure of this one case, and the loop goes on with the next.
        auto got = testing_support::run_bounded(std::chrono::seconds(20),
                                                [&] { return install::account_changed(state, "bob") ? 1 : 0; });
        if (!got) {
            ADD_FAILURE() << c.what << ": the read did not return";
            continue;
        }
        EXPECT_EQ(*got, 0) << c.what << ": taken for another account";
    }
}

}  // namespace
