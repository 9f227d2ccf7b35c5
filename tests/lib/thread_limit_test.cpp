// Asynchronous commands at the system's limit of threads: qv-invoke under a process limit of one, so no worker
// thread can ever start, still answers every call with the row's job failure and logs why, once.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Root is exempt from the process limit, so as root the program runs as a user id nobody on this machine uses. The
// limit counts every process of that user, so each test has an id of its own: two tests running side by side would
// otherwise spend each other's allowance.
constexpr const char* kSpareIdEveryCall = "61234";
constexpr const char* kSpareIdRefusedJob = "61235";
constexpr const char* kNoThreadLog = "dispatch: no thread for command=";

bool have(const char* program) {
    return std::system((std::string(program) + " --version >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.find(part) != std::string::npos) found.push_back(line);
        at = end + 1;
    }
    return found;
}

// The prefix that runs a program at a limit of `n` processes (threads count as processes), as a user the limit
// binds.
std::vector<std::string> at_process_limit(int n, const char* spare_id) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) {
        argv = {"setpriv", std::string("--reuid=") + spare_id, std::string("--regid=") + spare_id, "--clear-groups"};
    }
    argv.emplace_back("prlimit");
    argv.emplace_back("--nproc=" + std::to_string(n));
    argv.emplace_back("--");
    return argv;
}

TEST(ThreadLimit, EveryAsynchronousCallIsAnsweredWithItsJobFailureAndOneLogLine) {
    if (!have("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    if (::geteuid() == 0 && !have("setpriv")) GTEST_SKIP() << "setpriv is not installed";

    struct Case {
        const char* command;
        const char* args;
        int status;
        // What the answer holds; "{why}" stands for the system's reason, which the log line names too.
        std::string answer;
    };
    const std::vector<Case> cases = {
        // A record with an error field: the job's failure says why.
        {"check_updates", R"({"host":"127.0.0.1:9"})", 0,
         R"({"ok":false,"launcher_version":null,"content_files":0,"content_bytes":0,"error":"command job failed: {why}"})"
         "\n"},
        // A record without one: its empty value.
        {"status", R"({"host":"127.0.0.1:9"})", 0,
         R"({"reachable":false,"gateway":false,"database":false,"game_server":false,"players":0})"
         "\n"},
        {"session_login", R"({"host":"127.0.0.1:9","username":"deyro","password":"pw"})", 0,
         R"({"error":"internal error","ok":false})"
         "\n"},
        {"friends_list", R"({"host":"127.0.0.1:9","token":"tok"})", 0, "{\"ok\":false}\n"},
        {"locate", "{}", 0, "null\n"},
        // A command whose calls run one after another in a lane of their own: refused too, and the lane with it.
        {"set_textures", R"({"hd":true})", 1, "command job failed: {why}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const TempDir home;
        const fs::path data = home / "data";
        fs::create_directories(data);
        for (const fs::path& d : {home.path(), data}) ::chmod(d.c_str(), 0777);
        std::vector<std::string> argv = at_process_limit(1, kSpareIdEveryCall);
        argv.push_back(testing_support::qv_invoke_path().string());
        argv.emplace_back(c.command);
        argv.emplace_back(c.args);
        const auto r = testing_support::run_program(argv,
                                                    {{"HOME", home.path().string()},
                                                     {"LOCALAPPDATA", data.string()},
                                                     {"APPDATA", (home / "cfg").string()},
                                                     {"ORVANE_GAME_DIR", (home / "nowhere").string()}},
                                                    30);
        ASSERT_LT(r.status, 128) << "no answer within the time limit: the call waits for a thread for good";
        const fs::path log_file = data / "QuellmoorVantor" / "launcher.log";
        const std::string log = fs::exists(log_file) ? testing_support::read_file(log_file) : std::string();
        const auto logged = lines_with(log, kNoThreadLog);
        ASSERT_EQ(logged.size(), 1U) << log;
        const std::string head = std::string(kNoThreadLog) + c.command + " error=";
        const std::size_t at = logged[0].find(head);
        ASSERT_NE(at, std::string::npos) << logged[0];
        const std::string why = logged[0].substr(at + head.size());
        EXPECT_NE(why, "");
        std::string want = c.answer;
        if (const auto p = want.find("{why}"); p != std::string::npos) want.replace(p, 5, why);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(c.status == 0 ? r.out : r.err, want);
    }
}

// With one pool thread busy and no room for another, a job is refused; GLib queues it all the same, and when the
// busy thread is free again it takes the job up: it must not run then, for its refusal has answered already. A lane
// whose thread could not start takes jobs again afterwards.
TEST(ThreadLimit, ARefusedJobNeverRunsLaterAndARefusedLaneStartsAgain) {
    if (!have("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    if (::geteuid() == 0 && !have("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    std::vector<std::string> argv = at_process_limit(2, kSpareIdRefusedJob);
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.emplace_back("--gtest_filter=ThreadLimitChild.DISABLED_OneThreadBusyAndNoRoomForAnother");
    argv.emplace_back("--gtest_also_run_disabled_tests");
    const auto r = testing_support::run_program(argv, {}, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

// Runs only under the limit above: the main thread and one pool thread.
TEST(ThreadLimitChild, DISABLED_OneThreadBusyAndNoRoomForAnother) {
    using namespace std::chrono_literals;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    lib::run_blocking(
        [&] {
            started.set_value();
            released.wait();
        },
        [](const std::string& why) { ADD_FAILURE() << "the first job got no thread: " << why; });
    ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready) << "the first job never started";

    std::atomic<int> ran{0};
    std::vector<std::string> refused;
    lib::run_blocking([&] { ++ran; }, [&](const std::string& why) { refused.push_back("job: " + why); });
    lib::run_in_order(
        "thread-limit-lane", [&] { ++ran; }, [&](const std::string& why) { refused.push_back("lane: " + why); });
    ASSERT_EQ(refused.size(), 2U) << "a job without a thread was not refused at once";
    EXPECT_EQ(refused[0].rfind("job: ", 0), 0U) << refused[0];
    EXPECT_EQ(refused[1].rfind("lane: ", 0), 0U) << refused[1];

    // The busy thread is free again and finds the refused jobs still queued. Once its queue stays empty for a
    // moment, GLib parks it among the unused threads, and a job pushed then wakes it rather than starting another.
    // A job pushed at the very moment it moves would ask for a new thread, which this limit cannot give, so the
    // next job waits until the thread is parked.
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (g_thread_pool_get_num_unused_threads() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(g_thread_pool_get_num_unused_threads(), 0U) << "the free thread was never parked";
    EXPECT_EQ(ran.load(), 0) << "a refused job ran after its refusal had answered";

    // The free thread takes the next job, of the lane too.
    std::promise<void> again;
    lib::run_in_order(
        "thread-limit-lane", [&] { again.set_value(); },
        [&](const std::string& why) { ADD_FAILURE() << "refused with a thread free: " << why; });
    EXPECT_EQ(again.get_future().wait_for(20s), std::future_status::ready) << "the lane never started again";
    EXPECT_EQ(refused.size(), 2U);
}

}  // namespace
