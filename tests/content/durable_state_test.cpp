// The verification's hash cache and report reach the disk: a real qv-invoke run under a preloaded shim that logs
// every flush and rename, so each file is seen flushed before it takes its name and its folder flushed after.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/clone_home.hpp"
#include "support/content_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using content_testing::CloneHome;
using content_testing::lines_of;
using testing_support::ContentServer;
using testing_support::read_file;

std::string joined(const std::vector<std::string>& log) {
    std::string s;
    for (const std::string& l : log) s += l + "\n";
    return s;
}

// Where `line` first stands in `log` at or after `from`, or npos.
std::size_t find_from(const std::vector<std::string>& log, const std::string& line, std::size_t from) {
    auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(), line);
    return it == log.end() ? std::string::npos : static_cast<std::size_t>(it - log.begin());
}

// The temporary flushed, renamed over the target, then the folder flushed.
void expect_durable(const std::vector<std::string>& log, const fs::path& written) {
    SCOPED_TRACE(written.filename().string());
    const fs::path target = fs::canonical(written.parent_path()) / written.filename();
    const std::string tmp = target.string() + ".atomic.tmp";
    std::size_t flushed = find_from(log, "fsync " + tmp, 0);
    if (flushed == std::string::npos) flushed = find_from(log, "fdatasync " + tmp, 0);
    ASSERT_NE(flushed, std::string::npos) << "the temporary file was not flushed\n" << joined(log);
    std::size_t renamed = find_from(log, "rename " + target.string(), flushed + 1);
    ASSERT_NE(renamed, std::string::npos) << "no rename after the file's flush\n" << joined(log);
    EXPECT_NE(find_from(log, "fsync " + target.parent_path().string(), renamed + 1), std::string::npos)
        << "the folder was not flushed after the rename\n"
        << joined(log);
}

TEST(DurableState, TheHashCacheAndTheReportAreFlushedBeforeTheirRenameAndTheirFolderAfter) {
    CloneHome home;
    ContentServer srv;
    srv.add_file("hook.dll", "HOOK");
    srv.set_required_json(R"([{"path":"OrvaneMP.exe"}])");
    const fs::path log = home.root() / "flushes.log";
    // The first run writes both files anew; the second replaces them.
    for (const char* round : {"created", "replaced"}) {
        SCOPED_TRACE(round);
        std::error_code ec;
        fs::remove(log, ec);
        auto r = testing_support::run_program({testing_support::qv_invoke_path().string(), "verify_install",
                                               R"({"host":")" + srv.host() + R"(","full":true})"},
                                              {{"LD_PRELOAD", QV_RECORD_FSYNCS}, {"QV_FSYNC_LOG", log.string()}}, 60);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(R"("ok":true)"), std::string::npos) << r.out;
        const std::vector<std::string> lines = lines_of(read_file(log));
        expect_durable(lines, home.data() / "verify.state");
        expect_durable(lines, home.data() / "verify.report");
    }
}

}  // namespace
