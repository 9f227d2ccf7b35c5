// Start-up: the mode choice, the headless host, the renderer variable, and the launcher's headless run.
#include "lib/start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "gw/request.hpp"
#include "lib/runtime.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;
using Args = std::vector<std::string>;

// Checks start-up from two sides. Table tests call the choice functions in process: the index that
// find_sync_flag answers goes on to sync_host_arg, and choose_sync_host adds the saved and default
// hosts. The Headless tests then run the real binaries with HOME set to a temporary folder, and
// compare exit status, both output streams and the log. The last test calls lib::run itself in a
// child process and ends it while requests are still going on.
TEST(Start, SyncFlagIsTheFirstExactOccurrence) {
    struct Case {
        Args args;
        std::optional<std::size_t> at;
    };
    const Case cases[] = {
        {{"qv"}, std::nullopt},
        {{"qv", "--sync"}, 1},
        {{"--sync"}, 0},  // the program name is scanned too
        {{"qv", "--Sync"}, std::nullopt},
        {{"qv", "--SYNC", "h"}, std::nullopt},
        {{"qv", "-sync"}, std::nullopt},
        {{"qv", "--sync=h"}, std::nullopt},
        {{"qv", "--sync "}, std::nullopt},
        {{"qv", "x", "--sync", "h1", "--sync", "h2"}, 2},
        {{"qv", "--verbose", "--window", "--sync"}, 3},
        {{}, std::nullopt},
    };
    // The rows have no names, so a failure prints the argument list. With two flags, as in qv x
    // --sync h1 --sync h2, the answer is index 2 and not 4.
    for (const Case& c : cases) {
        EXPECT_EQ(lib::find_sync_flag(c.args), c.at) << testing::PrintToString(c.args);
    }
}

// Just the word straight after the flag counts. In qv --sync --sync h the flag is at 1 and the
// next word starts with a dash, so there is no host although h follows.
TEST(Start, HostArgumentFollowsTheFlagUnlessEmptyOrAnOption) {
    struct Case {
        Args args;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {{"qv", "--sync", "play.example:8080"}, "play.example:8080"},
        {{"qv", "--sync"}, std::nullopt},
        {{"qv", "--sync", ""}, std::nullopt},
        {{"qv", "--sync", "-v"}, std::nullopt},
        {{"qv", "--sync", "--sync", "h"}, std::nullopt},
        {{"qv", "--sync", " h "}, " h "},  // taken as given: sync normalises it
        {{"qv", "--sync", "h-1"}, "h-1"},
        {{"qv", "--sync", "h1", "--sync", "h2"}, "h1"},
    };
    for (const Case& c : cases) {
        auto flag = lib::find_sync_flag(c.args);
        // Has to be fatal, because the next line dereferences the optional.
        ASSERT_TRUE(flag.has_value());
        EXPECT_EQ(lib::sync_host_arg(c.args, *flag), c.host) << testing::PrintToString(c.args);
    }
}

TEST(Start, HeadlessHostFallsBackToSavedThenDefault) {
    struct Case {
        Args args;
        std::optional<std::string> saved;
        std::string host;
    };
    // Written out here and not read from the library, so a changed default host shows up as a
    // failure.
    const std::string def = "gateway.orvanhold.invalid";
    const Case cases[] = {
        {{"qv", "--sync", "a"}, "saved", "a"},
        {{"qv", "--sync"}, "saved", "saved"},
        {{"qv", "--sync", "-x"}, "saved", "saved"},
        {{"qv", "--sync", ""}, "saved", "saved"},
        {{"qv", "--sync"}, "", def},
        {{"qv", "--sync"}, std::nullopt, def},
        {{"qv", "--sync", "-x"}, std::nullopt, def},
    };
    for (const Case& c : cases) {
        // The index is fixed at 1 because the flag follows the program name in each row. An empty
        // saved host counts as none and gives the default.
        EXPECT_EQ(lib::choose_sync_host(c.args, 1, c.saved), c.host) << testing::PrintToString(c.args);
    }
}

// A false first field or an error gives 1, even beside written files. Failed files without an
// error give 2, and 0 needs a true first field, no failed file and no error.
TEST(Start, SyncExitStatusFollowsTheRecord) {
    struct Case {
        const char* name;
        content::SyncOut out;
        int status;
    };
    // Serves as the written list in some rows and as the failed list in others. The rows fill
    // SyncOut by position, so reordering its fields would change what they mean.
    const std::vector<std::string> some{"a.pak"};
    const Case cases[] = {
        {"everything in place", {true, 3, some, {}, std::nullopt}, 0},
        {"nothing to do", {true, 3, {}, {}, std::nullopt}, 0},
        {"early failure", {false, 0, {}, {}, "no server set"}, 1},
        {"not ok and no error", {false, 0, {}, {}, std::nullopt}, 1},
        {"every file failed", {true, 1, {}, some, "Couldn't write game files"}, 1},
        {"an error beside written files", {true, 2, some, {"b.pak"}, "x"}, 1},
        {"some failed, others written", {true, 2, some, {"b.pak"}, std::nullopt}, 2},
        {"failed without anything written or an error", {true, 1, {}, some, std::nullopt}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::sync_exit_status(c.out), c.status) << c.name;
}

// The function takes the variable's present value and answers what to set, or nothing to leave it
// alone. A variable that is set but empty counts as present.
TEST(Start, RendererVariableIsSetOnlyWhenAbsent) {
    EXPECT_EQ(lib::dmabuf_override(std::nullopt), std::optional<std::string>("1"));
    EXPECT_EQ(lib::dmabuf_override(std::string("0")), std::nullopt);
    EXPECT_EQ(lib::dmabuf_override(std::string("")), std::nullopt);
    EXPECT_EQ(lib::dmabuf_override(std::string("1")), std::nullopt);
    EXPECT_EQ(std::string(lib::kDmabufVar), "WEBKIT_DISABLE_DMABUF_RENDERER");
    // The version is also spelled out in the header pattern and in the header count further down,
    // so these must change together.
    EXPECT_EQ(lib::start_log_text(), "==== launcher start v0.2.7 os=linux ====");
}

// The launcher binary in headless mode under a temporary home.
class Headless : public ::testing::Test {
protected:
    // With the other folder variables unset, the data folder comes from HOME alone. A value left
    // over from the developer's session would send the runs to another folder.
    void SetUp() override {
        for (const char* v : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) env_.set(v, std::nullopt);
        env_.set("HOME", home_.path().string());
    }
    [[nodiscard]] std::filesystem::path data() const { return home_ / ".local/share/QuellmoorVantor"; }

    static testing_support::RunResult run(const Args& args) {
        // The launcher's path becomes argument 0, so the first word a test passes is argument 1.
        Args argv = {testing_support::launcher_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing_support::run_program(argv, {}, 120);
    }

    // The first line of the log is the start header.
    void expect_log_header() {
        std::string log = testing_support::read_file(data() / "launcher.log");
        auto nl = log.find('\n');
        // A fatal check in a helper leaves just the helper; the calling test goes on.
        ASSERT_NE(nl, std::string::npos) << log;
        EXPECT_TRUE(std::regex_match(
            log.substr(0, nl),
            std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ ==== launcher start v0\.2\.7 os=linux ====)")))
            << log.substr(0, nl);
    }

    // Exactly one JSON object and one line feed on standard output, with "ok" false.
    static void expect_failed_record(const std::string& out) {
        // Comes first because back() on an empty string is undefined.
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        // With exceptions off, bad input gives a discarded value instead of a throw. Text after
        // the first object is bad input too, which is how a second record would be caught.
        util::Json j = util::Json::parse(out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << out;
        ASSERT_TRUE(j.is_object()) << out;
        // The fallback is true, so a record without the key fails as well.
        EXPECT_EQ(j.value("ok", true), false) << out;
        // Pretty output: two-space indent, the closing brace on its own last line.
        EXPECT_NE(out.find("\n  \"ok\": false"), std::string::npos) << out;
        // A compact record would end in "e}" and a line feed, and fail here.
        EXPECT_EQ(out.substr(out.size() - 3), "\n}\n") << out;
    }

    TempDir home_;
    EnvGuard env_;
};

TEST_F(Headless, HostArgumentSyncWritesHeaderAndAnnouncesTheHost) {
    // Relies on nothing answering at this loopback port, so that the sync fails quickly.
    auto r = run({"--sync", "127.0.0.1:9"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Searching backwards from position 0 can match just at the start, so the announcement must be
    // the first thing on standard error. More text may follow it.
    EXPECT_EQ(r.err.rfind("syncing against 127.0.0.1:9 \u2026\n", 0), 0U) << r.err;
    expect_failed_record(r.out);
    expect_log_header();
}

TEST_F(Headless, SavedHostOfTheCloneWhenNoHostArgument) {
    testing_support::write_file(data() / "game" / "OrvaneMP.exe", "MZ");
    testing_support::write_file(data() / "game" / "BuildingBlocks" / "arena_link.ini", "[server]\nhost=127.0.0.1:9\n");
    // Three ways to give no host: no word after the flag, an option, and an empty word. The x in
    // the last one also moves the flag from index 1 to 2.
    for (const Args& args : {Args{"--sync"}, Args{"--sync", "-q"}, Args{"x", "--sync", ""}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("syncing against 127.0.0.1:9 \u2026\n", 0), 0U) << testing::PrintToString(args) << r.err;
        expect_failed_record(r.out);
    }
    // Each run begins its own entries with the header.
    std::string log = testing_support::read_file(data() / "launcher.log");
    std::size_t headers = 0;
    // Each search starts one character past the last hit, so no header is counted twice.
    for (std::size_t at = log.find("==== launcher start v0.2.7 os=linux ===="); at != std::string::npos;
         at = log.find("==== launcher start", at + 1)) {
        ++headers;
    }
    // Three runs share one home, so three headers also show that a later run adds to the log
    // instead of replacing it.
    EXPECT_EQ(headers, 3U);
    expect_log_header();
}

// A FIFO or a link at launcher.log: the launcher goes on without logging instead of waiting for a reader, and
// whatever the link points to is left alone. The qv-invoke command driver logs through the same routine.
TEST_F(Headless, NoRegularLogFileNeitherHangsNorIsFollowed) {
    // Without a reader, opening a FIFO for writing blocks, or fails if non-blocking. With a reader
    // it succeeds at once, so that case shows whether lines are kept out even when the open would
    // work.
    enum class Kind { Fifo, FifoWithReader, Link };
    struct Case {
        const char* what;
        Kind kind;
    };
    const Case cases[] = {
        {"FIFO", Kind::Fifo},
        {"FIFO with a reader", Kind::FifoWithReader},
        {"link to a file outside", Kind::Link},
    };
    const std::string marker = "OUTSIDE-MARKER-c7e2\n";
    const std::filesystem::path outside = home_ / "outside.txt";
    const std::filesystem::path log = data() / "launcher.log";
    for (const Case& c : cases) {
        std::error_code ec;
        // Clears the node of the previous case, which would make mkfifo or create_symlink fail. A
        // link is removed itself, not its target.
        std::filesystem::remove_all(data(), ec);
        std::filesystem::create_directories(data());
        testing_support::write_file(outside, marker);
        int reader = -1;
        if (c.kind == Kind::Link) {
            std::filesystem::create_symlink(outside, log);
        } else {
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0) << c.what;
            // O_NONBLOCK lets the read end open before there is a writer. O_CLOEXEC keeps it out
            // of the programs started below, so the test alone is the reader.
            if (c.kind == Kind::FifoWithReader) reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        const std::vector<Args> runs = {
            {testing_support::launcher_path().string(), "--sync", "127.0.0.1:9"},
            {testing_support::qv_invoke_path().string(), "sync", R"({"host":"127.0.0.1:9"})"},
        };
        for (const Args& argv : runs) {
            const auto start = std::chrono::steady_clock::now();
            // Bounded: a run that waits on the FIFO is killed and fails instead of stalling.
            auto r = testing_support::run_program(argv, {}, 30);
            const auto took = std::chrono::steady_clock::now() - start;
            const std::string what = std::string(c.what) + ", " + argv[1];
            // Tighter than the kill limit, so a run that stalls for a while and then ends by
            // itself fails too.
            EXPECT_LT(took, std::chrono::seconds(10)) << what;
            if (argv[1] == "--sync") {
                EXPECT_EQ(r.status, 1) << what << ": " << r.err;
                EXPECT_EQ(r.err.rfind("syncing against 127.0.0.1:9 \u2026\n", 0), 0U) << what << ": " << r.err;
                expect_failed_record(r.out);
            } else {
                // The driver exits with 0 because the command did answer; the failed sync is told
                // by "ok" in the answer.
                EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                util::Json answer = util::Json::parse(r.out, nullptr, false);
                ASSERT_TRUE(answer.is_object()) << what << ": " << r.out;
                EXPECT_EQ(answer.value("ok", true), false) << what << ": " << r.out;
            }
        }
        if (reader >= 0) {
            char byte = 0;
            // An empty FIFO reads as 0 once no writer is left, or as -1 while one has it open. A
            // result of 1 means a byte was written.
            EXPECT_LE(::read(reader, &byte, 1), 0) << c.what << ": a log line went into the FIFO";
            ::close(reader);
        }
        // Looks at the node itself; status() would follow the link and report a regular file.
        const auto st = std::filesystem::symlink_status(log);
        EXPECT_TRUE(c.kind == Kind::Link ? std::filesystem::is_symlink(st) : std::filesystem::is_fifo(st)) << c.what;
        EXPECT_EQ(testing_support::read_file(outside), marker) << c.what;
    }
}

// The process ends with the window while the jobs it started are still in gateway requests, as when the player
// closes it signed in: nothing of the exit-time teardown (the TLS library's cleanup among it) may run under them.
// The jobs keep asking, https first against the fake's plain port, so some job is always inside the TLS library
// when the window's loop is over. The process ends as `main` ends it: with what `run` answers.
[[noreturn]] void close_window_with_jobs_in_requests(const std::filesystem::path& home) {
    EnvGuard env;
    for (const char* v : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) env.set(v, std::nullopt);
    env.set("HOME", home.string());
    // std::exit does not unwind the stack, so this server is not destroyed while the jobs still
    // send it requests.
    testing_support::FakeGateway gw;
    char name[] = "qv";
    char* argv[] = {name, nullptr};
    std::exit(lib::run(1, argv, [&gw](const Args& /*args*/) {
        for (int i = 0; i < 4; ++i) {
            lib::run_blocking(
                [host = gw.host()] {
                    // Ends the jobs after thirty seconds should the process fail to exit. The host
                    // is captured by value because the jobs outlive the loop that starts them.
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (std::chrono::steady_clock::now() < until) {
                        (void)gw::gw_json(host, "GET", "/status", std::nullopt, nullptr);
                    }
                },
                {});
        }
        (void)gw.wait_for_requests(8, std::chrono::seconds(30));
        // Becomes the answer of run and so the exit status. The wait before it makes sure that
        // requests are under way when the window closes.
        return 0;
    }));
}

TEST(StartDeathTest, WindowModeEndsWithJobsStillInGatewayRequests) {
    // This style runs the test binary anew for the child instead of only forking, so the child
    // does not begin as a copy of a process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempDir home;
    EXPECT_EXIT(close_window_with_jobs_in_requests(home.path()), testing::ExitedWithCode(0), "");
}

}  // namespace
