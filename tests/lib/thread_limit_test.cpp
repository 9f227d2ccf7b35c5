// Asynchronous commands at the system's limit of threads: qv-invoke under a process limit of one, so no worker
// thread can ever start, still answers every call with the row's job failure and logs why, once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Root is exempt from the process limit, so as root the program runs as a user id nobody on this machine uses.
constexpr const char* kSpareId = "61234";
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

TEST(ThreadLimit, EveryAsynchronousCallIsAnsweredWithItsJobFailureAndOneLogLine) {
    if (!have("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    const bool root = ::geteuid() == 0;
    if (root && !have("setpriv")) GTEST_SKIP() << "setpriv is not installed";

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
        std::vector<std::string> argv;
        if (root) {
            argv = {"setpriv", std::string("--reuid=") + kSpareId, std::string("--regid=") + kSpareId,
                    "--clear-groups"};
        }
        for (const std::string& a :
             {std::string("prlimit"), std::string("--nproc=1"), std::string("--"),
              testing_support::qv_invoke_path().string(), std::string(c.command), std::string(c.args)}) {
            argv.push_back(a);
        }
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

}  // namespace
