// The verification's hash cache and report reach the disk: a real qv-invoke run under a preloaded shim that logs
// every flush and rename, so each file is seen flushed before it takes its name and its folder flushed after.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/clone_home.hpp"
#include "support/content_server.hpp"
#include "support/flush_log.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using content_testing::CloneHome;
using testing_support::ContentServer;
using testing_support::read_file;

// The temporary flushed, renamed over the target, then the folder flushed.
void expect_durable(const std::vector<std::string>& log, const fs::path& written) {
    SCOPED_TRACE(written.filename().string());
    (void)testing_support::expect_durable(log, written, written.filename().string());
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
        const std::vector<std::string> lines = testing_support::flush_log(log);
        expect_durable(lines, home.data() / "verify.state");
        expect_durable(lines, home.data() / "verify.report");
    }
}

}  // namespace
