// Synchronisation, the update check, verification and the headless mode against the in-process content server.
#include "content/sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "app/content_commands.hpp"
#include "app/recording_handle.hpp"
#include "content/verify.hpp"
#include "support/clone_home.hpp"
#include "support/content_server.hpp"
#include "support/temp_dir.hpp"
#include "util/beneath.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"

namespace {

namespace fs = std::filesystem;
using content_testing::CloneHome;
using content_testing::sha;
using testing_support::ContentServer;
using testing_support::FakeReply;
using testing_support::read_file;
using testing_support::write_file;

// The two texts a sync with failed files ends with.
constexpr const char* kCouldntWrite =
    "Couldn't write game files \u2014 close the game and make sure the folder isn't read-only (avoid Program "
    "Files, or run as administrator).";
constexpr const char* kCouldntDownload =
    "Couldn't download game files \u2014 the update server didn't send them correctly. Try again later.";

using Steps = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>;

struct Recorder {
    Steps steps;
    content::ProgressSink sink() {
        return [this](std::uint32_t d, std::uint32_t t, const std::string& f) { steps.emplace_back(d, t, f); };
    }
};

// Whether a name holding "download.tmp" is left in the folder, other than those the test planted itself.
bool has_tmp_left(const fs::path& dir, const std::set<std::string>& planted = {}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find("download.tmp") != std::string::npos && !planted.contains(name)) return true;
    }
    return false;
}

TEST(Sync, BringsTheCloneUpToDateThenDownloadsNothing) {
    CloneHome home;
    ContentServer srv;
    srv.add_file("Textures/stone.dds", "stone v2");
    srv.add_file("data/a.b.c", "abc");
    srv.add_file("same.pak", "unchanged");
    srv.add_file("dir with space/é.txt", "unicode name");
    write_file(home.game() / "Textures/stone.dds", "stone v1");
    write_file(home.game() / "same.pak", "unchanged");

    Recorder rec;
    content::SyncOut out = content::run_sync("  " + srv.host() + "//  ", rec.sink());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.checked, 4U);
    EXPECT_EQ(out.updated, (std::vector<std::string>{"Textures/stone.dds", "data/a.b.c", "dir with space/é.txt"}));
    EXPECT_TRUE(out.failed.empty());
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_EQ(read_file(home.game() / "Textures/stone.dds"), "stone v2");
    EXPECT_EQ(read_file(home.game() / "dir with space/é.txt"), "unicode name");
    EXPECT_EQ(rec.steps,
              (Steps{{0, 3, ""}, {1, 3, "Textures/stone.dds"}, {2, 3, "data/a.b.c"}, {3, 3, "dir with space/é.txt"}}));
    EXPECT_FALSE(has_tmp_left(home.game()));
    // The name with a blank and a non-ASCII byte went out percent-encoded and came back whole.
    auto reqs = srv.http().requests();
    EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(),
                            [](const auto& r) { return r.target == "/launcher/files/dir%20with%20space/%C3%A9.txt"; }));
    // https was tried first; the loopback host allowed the one plain-http repeat, on one connection.
    EXPECT_GE(srv.http().tls_attempts(), 1U);
    for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs.front().connection) << r.target;
    std::string log = home.log();
    EXPECT_NE(log.find("sync: start host=\"" + srv.host() + "\" original=None clone=Some("), std::string::npos);
    EXPECT_NE(
        log.find("sync: done dir=\"" + home.game().string() + "\" checked=4 todo=3 updated=3 failed=[] error=None"),
        std::string::npos);

    srv.http().clear_requests();
    Recorder again;
    content::SyncOut second = content::run_sync(srv.host(), again.sink());
    EXPECT_TRUE(second.ok);
    EXPECT_TRUE(second.updated.empty());
    EXPECT_TRUE(srv.file_requests().empty());
    EXPECT_EQ(again.steps, (Steps{{0, 0, ""}}));
}

TEST(Sync, UnsafeManifestPathsTouchNothingAndAreNeverRequested) {
    CloneHome home;
    ContentServer srv;
    const std::string evil = "owned";
    for (std::string p : {"../outside.txt", "../../outside.txt", "/tmp/qv-abs-target.txt", "a/../../outside.txt",
                          "C:evil", "\\evil", ""}) {
        srv.list_only(p, sha(evil), evil.size());
    }
    srv.add_file("ok.txt", "fine");
    content::SyncOut out = content::run_sync(srv.host(), {});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.checked, 8U);
    EXPECT_EQ(out.updated, std::vector<std::string>{"ok.txt"});
    EXPECT_TRUE(out.failed.empty());
    EXPECT_EQ(srv.file_requests(), std::vector<std::string>{"ok.txt"});
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.data() / "outside.txt", ec));
    EXPECT_FALSE(fs::exists(home.root() / "data" / "outside.txt", ec));
    EXPECT_FALSE(fs::exists("/tmp/qv-abs-target.txt", ec));
}

TEST(Sync, AManifestPathWithNulIsCountedButNeverJoined) {
    CloneHome home;
    ContentServer srv;
    srv.set_manifest_text(R"({"files":[{"path":"a\u0000/../../x","sha256":")" + sha("x") + R"("}]})");
    content::SyncOut out = content::run_sync(srv.host(), {});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.checked, 1U);
    EXPECT_TRUE(out.updated.empty());
    EXPECT_TRUE(srv.file_requests().empty());
}

TEST(Sync, BadDownloadsAreNotWrittenAndTheRunGoesOn) {
    CloneHome home;
    ContentServer srv;
    srv.add_file("a.pak", "A");
    srv.add_file("tampered.pak", "genuine");
    srv.serve_body("tampered.pak", "evil bytes");
    srv.add_file("missing.pak", "M");
    srv.serve_instead("missing.pak", FakeReply::text("gone", 404));
    srv.add_file("b.pak", "B");
    write_file(home.game() / "tampered.pak", "old");
    Recorder rec;
    content::SyncOut out = content::run_sync(srv.host(), rec.sink());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.updated, (std::vector<std::string>{"a.pak", "b.pak"}));
    EXPECT_EQ(out.failed, (std::vector<std::string>{"tampered.pak", "missing.pak"}));
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_EQ(read_file(home.game() / "tampered.pak"), "old");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.game() / "missing.pak", ec));
    EXPECT_FALSE(has_tmp_left(home.game()));
    EXPECT_EQ(rec.steps.size(), 5U);
    EXPECT_NE(home.log().find("failed=[\"tampered.pak\", \"missing.pak\"] error=None"), std::string::npos);
}

TEST(Sync, EveryFileFailingGivesTheWriteMessage) {
    CloneHome home;
    ContentServer srv;
    srv.add_file("blocked/inner.pak", "X");
    write_file(home.game() / "blocked", "a regular file where a folder should be");
    // A link planted under the name a download once went through must not redirect the write.
    srv.add_file("linked.pak", "L");
    const fs::path victim = home.root() / "victim.txt";
    write_file(victim, "untouched");
    fs::create_symlink(victim, home.game() / "linked.download.tmp");
    content::SyncOut out = content::run_sync(srv.host(), {});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.updated, std::vector<std::string>{"linked.pak"});
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(read_file(home.game() / "linked.pak"), "L");

    ContentServer only_blocked;
    only_blocked.add_file("blocked/inner.pak", "X");
    content::SyncOut fail = content::run_sync(only_blocked.host(), {});
    EXPECT_TRUE(fail.ok);
    EXPECT_EQ(fail.failed, std::vector<std::string>{"blocked/inner.pak"});
    EXPECT_EQ(fail.error, std::string(kCouldntWrite));
    EXPECT_FALSE(has_tmp_left(home.game(), {"linked.download.tmp"}));
    EXPECT_EQ(read_file(victim), "untouched");
}

// Files that fail in every way the run tells apart, each planted for one path of the manifest.
struct Planted {
    const char* path;
    const char* reason;  // the word of its log line
    bool server_side;
    std::function<void(ContentServer&, const fs::path& game, const fs::path& outside)> plant;
};

const std::vector<Planted>& planted_failures() {
    static const std::vector<Planted> cases = {
        {"closed.pak", "request", true,
         [](ContentServer& s, const fs::path&, const fs::path&) {
             s.add_file("closed.pak", "c");
             s.serve_instead("closed.pak", FakeReply::failing(FakeReply::Fault::CloseWithoutReply));
         }},
        {"broken.pak", "request", true,
         [](ContentServer& s, const fs::path&, const fs::path&) {
             s.add_file("broken.pak", "b");
             s.serve_instead("broken.pak", FakeReply::failing(FakeReply::Fault::BadGzip));
         }},
        {"gone.pak", "status 404", true,
         [](ContentServer& s, const fs::path&, const fs::path&) {
             s.add_file("gone.pak", "g");
             s.serve_instead("gone.pak", FakeReply::text("gone", 404));
         }},
        {"busy.pak", "status 503", true,
         [](ContentServer& s, const fs::path&, const fs::path&) {
             s.add_file("busy.pak", "b");
             s.serve_instead("busy.pak", FakeReply::text("later", 503));
         }},
        {"tampered.pak", "digest", true,
         [](ContentServer& s, const fs::path&, const fs::path&) {
             s.add_file("tampered.pak", "genuine");
             s.serve_body("tampered.pak", "GENUINE");  // as long as the listed size: only the digest tells
         }},
        {"grown.pak", "size", true,
         [](ContentServer& s, const fs::path&, const fs::path&) {
             s.add_file("grown.pak", "small");
             s.serve_body("grown.pak", "small, and then a great deal more than the manifest listed");
         }},
        {"blocked/inner.pak", "write", false,
         [](ContentServer& s, const fs::path& game, const fs::path&) {
             s.add_file("blocked/inner.pak", "X");
             write_file(game / "blocked", "a regular file where a folder should be");
         }},
        {"occupied.pak", "rename", false,
         [](ContentServer& s, const fs::path& game, const fs::path&) {
             s.add_file("occupied.pak", "O");
             write_file(game / "occupied.pak" / "keep.txt", "a folder that a file cannot replace");
         }},
        {"linked/x.pak", "link", false,
         [](ContentServer& s, const fs::path& game, const fs::path& outside) {
             s.add_file("linked/x.pak", "L");
             fs::create_symlink(outside / "nowhere", game / "linked");
         }},
    };
    return cases;
}

TEST(Sync, EachFailedFileIsLoggedWithItsReason) {
    CloneHome home;
    ContentServer srv;
    for (const Planted& p : planted_failures()) p.plant(srv, home.game(), home.root());
    srv.add_file("good.pak", "fine");
    content::SyncOut out = content::run_sync(srv.host(), {});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.updated, std::vector<std::string>{"good.pak"});
    EXPECT_EQ(out.error, std::nullopt);
    std::vector<std::string> failed_lines;
    for (const std::string& m : home.log_messages()) {
        if (m.starts_with("sync: failed ")) failed_lines.push_back(m);
    }
    ASSERT_EQ(out.failed.size(), planted_failures().size());
    ASSERT_EQ(failed_lines.size(), planted_failures().size());
    for (std::size_t i = 0; i < planted_failures().size(); ++i) {
        const Planted& p = planted_failures()[i];
        EXPECT_EQ(out.failed[i], p.path);
        EXPECT_EQ(failed_lines[i], "sync: failed \"" + std::string(p.path) + "\": " + p.reason) << p.path;
    }
    EXPECT_FALSE(has_tmp_left(home.game()));
    // A failed file is not asked for again within the run. The one exception is the client's own: a kept-alive
    // connection that the server closed without a word is opened afresh once for the request it carried, as for
    // any idle connection the server dropped.
    const std::vector<std::string> asked = srv.file_requests();
    for (const Planted& p : planted_failures()) {
        const auto times = std::count(asked.begin(), asked.end(), p.path);
        if (std::string_view(p.path) == "closed.pak") {
            EXPECT_LE(times, 2) << p.path;
        } else {
            EXPECT_EQ(times, 1) << p.path;
        }
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.root() / "nowhere", ec)) << "nothing is made at the link's target";
    EXPECT_EQ(read_file(home.game() / "occupied.pak" / "keep.txt"), "a folder that a file cannot replace");
}

// When nothing was written, the error tells the server's fault from the clone's.
TEST(Sync, TheErrorNamesWhoFailedWhenNothingWasWritten) {
    struct Case {
        const char* name;
        std::function<bool(const Planted&)> pick;
        std::optional<std::string_view> error;
        bool clone_first = false;  // the clone's failures listed before the server's
    };
    const Case cases[] = {
        {"every failure the server's", [](const Planted& p) { return p.server_side; }, kCouldntDownload},
        {"every failure the clone's", [](const Planted& p) { return !p.server_side; }, kCouldntWrite},
        // Some of them the player can mend, and the write message says how.
        {"both kinds", [](const Planted&) { return true; }, kCouldntWrite},
        // Whichever kind comes last in the manifest: the message is not the last failure's.
        {"both kinds, the server's last", [](const Planted&) { return true; }, kCouldntWrite, true},
        {"one of the clone's before the server's",
         [](const Planted& p) { return p.server_side || std::string_view(p.reason) == "write"; }, kCouldntWrite, true},
    };
    for (const auto& c : cases) {
        CloneHome home;
        ContentServer srv;
        std::vector<const Planted*> picked;
        for (const Planted& p : planted_failures()) {
            if (c.pick(p)) picked.push_back(&p);
        }
        if (c.clone_first) {
            std::stable_partition(picked.begin(), picked.end(), [](const Planted* p) { return !p->server_side; });
        }
        for (const Planted* p : picked) p->plant(srv, home.game(), home.root());
        content::SyncOut out = content::run_sync(srv.host(), {});
        EXPECT_TRUE(out.ok) << c.name;
        EXPECT_TRUE(out.updated.empty()) << c.name;
        ASSERT_EQ(out.failed.size(), picked.size()) << c.name;
        EXPECT_EQ(out.failed.back(), picked.back()->path) << c.name << ": the files are tried in the manifest's order";
        EXPECT_EQ(out.error, c.error) << c.name;
        EXPECT_FALSE(has_tmp_left(home.game())) << c.name;
    }
    EXPECT_EQ(content::kCouldntDownload,
              "Couldn't download game files \u2014 the update server didn't send them correctly. Try again later.");
}

// The log names the first fifty failed files one by one and counts the rest in one line: none at exactly fifty.
TEST(Sync, TheFirstFiftyFailuresAreLoggedThenTheirCount) {
    struct Case {
        int failures;
        std::optional<std::string> more;  // the closing count line, when there is one
    };
    const Case cases[] = {
        {49, std::nullopt},
        {50, std::nullopt},
        {51, "sync: failed 1 more file(s)"},
        {53, "sync: failed 3 more file(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        CloneHome home;
        ContentServer srv;
        std::vector<std::string> paths;
        for (int i = 0; i < c.failures; ++i) {
            paths.push_back("f" + std::to_string(i) + ".pak");
            srv.add_file(paths.back(), "x");
            srv.serve_instead(paths.back(), FakeReply::text("", 500));
        }
        content::SyncOut out = content::run_sync(srv.host(), {});
        EXPECT_EQ(out.failed, paths);
        EXPECT_EQ(out.error, std::string(kCouldntDownload));
        std::vector<std::string> failed_lines;
        for (const std::string& m : home.log_messages()) {
            if (m.starts_with("sync: failed ")) failed_lines.push_back(m);
        }
        const std::size_t named = std::min<std::size_t>(paths.size(), 50);
        ASSERT_EQ(failed_lines.size(), named + (c.more ? 1 : 0));
        for (std::size_t i = 0; i < named; ++i) {
            EXPECT_EQ(failed_lines[i], "sync: failed \"" + paths[i] + "\": status 500");
        }
        if (c.more) {
            EXPECT_EQ(failed_lines.back(), *c.more);
        }
        // The closing line still lists every failed path.
        EXPECT_NE(home.log().find("\"" + paths.back() + "\"] error=Some(\"Couldn't download game files"),
                  std::string::npos);
    }
}

// A download may be exactly as long as the manifest lists it, not a byte longer or shorter; an entry without a
// size (or with 0) takes a body of any length, an empty one included. Only a status of 400 or above is refused.
TEST(Sync, ADownloadIsHeldToItsListedSize) {
    struct Case {
        const char* path;
        std::string body;                     // served with status `status`
        std::string listed_sha;               // the manifest's digest
        std::optional<std::uint64_t> listed;  // the manifest's size
        int status;
        const char* reason;  // the word of the failure's log line; nullptr: written
    };
    const std::string big(100000, 'b');
    const std::vector<Case> cases = {
        {"exact.pak", "12345", sha("12345"), 5, 200, nullptr},
        {"longer.pak", "123456", sha("123456"), 5, 200, "size"},
        {"shorter.pak", "1234", sha("1234"), 5, 200, "size"},
        {"unsized.pak", big, sha(big), std::nullopt, 200, nullptr},
        {"zero.pak", big, sha(big), 0, 200, nullptr},
        {"empty.pak", "", sha(""), 0, 200, nullptr},
        {"status-399.pak", "399", sha("399"), 3, 399, nullptr},
        {"status-400.pak", "400", sha("400"), 3, 400, "status 400"},
    };
    CloneHome home;
    ContentServer srv;
    for (const Case& c : cases) {
        srv.list_only(c.path, c.listed_sha, c.listed);
        srv.serve_instead(c.path, FakeReply::text(c.body, c.status, "application/octet-stream"));
    }
    content::SyncOut out = content::run_sync(srv.host(), {});
    EXPECT_TRUE(out.ok);
    std::vector<std::string> updated;
    std::vector<std::string> failed;
    for (const Case& c : cases) {
        (c.reason == nullptr ? updated : failed).emplace_back(c.path);
        if (c.reason == nullptr) {
            EXPECT_EQ(read_file(home.game() / c.path), c.body) << c.path;
        } else {
            std::error_code ec;
            EXPECT_FALSE(fs::exists(home.game() / c.path, ec)) << c.path;
            EXPECT_TRUE(home.logged("sync: failed \"" + std::string(c.path) + "\": " + c.reason)) << c.path;
        }
    }
    EXPECT_EQ(out.updated, updated);
    EXPECT_EQ(out.failed, failed);
    EXPECT_FALSE(has_tmp_left(home.game()));
}

// A body of `size` blanks, served as the fake server's filler (never held whole by the server either), and its
// digest computed piece by piece.
struct BlankFile {
    std::uint64_t size;
    [[nodiscard]] std::string sha256() const {
        util::Sha256 h;
        const std::string piece(std::size_t{1} << 20, ' ');
        for (std::uint64_t left = size; left > 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            h.update(std::string_view(piece).substr(0, n));
            left -= n;
        }
        return h.hex();
    }
    [[nodiscard]] FakeReply reply() const {
        FakeReply r = FakeReply::text("", 200, "application/octet-stream");
        r.filler = size;
        return r;
    }
};

// One field of /proc/self/status, in KiB; -1 when it is not there.
long status_kib(std::string_view field) {
    const std::string status = read_file("/proc/self/status");
    const std::size_t at = status.find(std::string(field) + ":");
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

// How much the resident set grew at its highest while `run` ran: the high-water mark is set back to the present
// resident set first ("5" to clear_refs), so what the process held before, or other work of the machine, is not
// counted.
long peak_growth_kib(const std::function<void()>& run) {
    const long before = status_kib("VmRSS");
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    run();
    return status_kib("VmHWM") - before;
}

// The body goes to disk as it arrives: a sync of a file far larger than the bound below never holds it in memory.
// What the sync itself adds to the process at its peak is measured, buffers, the hashing pipe and its threads
// included; a few MiB of it is normal, the file is 192 MiB.
TEST(Sync, ALargeDownloadStreamsToDiskInBoundedMemory) {
    CloneHome home;
    ContentServer srv;
    const BlankFile big{std::uint64_t{192} << 20};
    srv.list_only("big.pak", big.sha256(), big.size);
    srv.serve_instead("big.pak", big.reply());
    ASSERT_GT(status_kib("VmHWM"), 0);
    content::SyncOut out;
    const long growth = peak_growth_kib([&] { out = content::run_sync(srv.host(), {}); });
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.updated, std::vector<std::string>{"big.pak"});
    EXPECT_EQ(fs::file_size(home.game() / "big.pak"), big.size);
    constexpr long kBoundKib = 48L * 1024;
    EXPECT_LT(growth, kBoundKib) << "growth of the resident set during the sync, KiB";
    std::printf("resident set grew by %ld KiB during the sync\n", growth);
    EXPECT_FALSE(has_tmp_left(home.game()));
}

// A long manifest costs the sync little memory per entry: an unchanged re-sync of many small files, the real
// command in a process of its own, grows its peak resident set by well under a kibibyte per listed file over a
// re-sync of one file. The document's tree of the list, kept beside the entries, costs about twice the bound.
// GNU time starts the command and reports its peak: a program started straight from this process, whose server
// holds every file, would count this process's memory too, since a child's peak includes what it had before
// its exec.
TEST(Sync, ALongManifestCostsLittleMemoryPerEntry) {
    constexpr std::size_t kFiles = 40000;
    constexpr double kBoundKibPerEntry = 0.5;
    if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "GNU time is not installed";
    auto peak_kib = [](std::size_t files) -> long {
        CloneHome home;
        ContentServer srv;
        for (std::size_t i = 0; i < files; ++i) {
            const std::string rel = "Data/pack" + std::to_string(i / 300) + "/asset_" + std::to_string(i) + ".pak";
            const std::string body = "file " + std::to_string(i);
            write_file(home.game() / rel, body);
            srv.list_only(rel, sha(body), body.size());
        }
        const fs::path peak = home.root() / "peak.txt";
        auto run = testing_support::run_program(
            {"/usr/bin/time", "-f", "%M", "-o", peak.string(), testing_support::qv_invoke_path().string(), "sync",
             R"({"host":")" + srv.host() + R"("})"},
            {}, 300);
        EXPECT_EQ(run.status, 0) << run.err;
        util::Json out = util::Json::parse(run.out, nullptr, false);
        EXPECT_EQ(out.value("checked", std::size_t{0}), files) << run.out;
        EXPECT_EQ(out.value("updated", util::Json::array()), util::Json::array()) << run.out;
        return std::strtol(read_file(peak).c_str(), nullptr, 10);
    };
    const long one = peak_kib(1);
    const long many = peak_kib(kFiles);
    ASSERT_GT(one, 0);
    const double per_entry = static_cast<double>(many - one) / static_cast<double>(kFiles);
    EXPECT_LT(per_entry, kBoundKibPerEntry)
        << "peak " << many << " KiB for " << kFiles << " entries, " << one << " KiB for one";
}

// A body longer than its listed size stops being read as soon as it passes it: under a limit on the size of any
// file the run may write, far below the body's length, the sync ends with that file failed by its size and the
// other written, instead of being stopped by the limit.
TEST(Sync, ABodyPastItsListedSizeIsCutOffThere) {
    if (::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not installed";
    CloneHome home;
    ContentServer srv;
    srv.list_only("long.pak", sha("12345"), 5);
    FakeReply endless = FakeReply::text("12345", 200, "application/octet-stream");
    endless.filler = std::uint64_t{64} << 20;
    srv.serve_instead("long.pak", endless);
    srv.add_file("ok.pak", "fine");
    auto run = testing_support::run_program(
        {"prlimit", "--fsize=" + std::to_string(1 << 20), "--", testing_support::qv_invoke_path().string(), "sync",
         R"({"host":")" + srv.host() + R"("})"},
        {}, 120);
    ASSERT_EQ(run.status, 0) << run.err;
    util::Json out = util::Json::parse(run.out);
    EXPECT_EQ(out["updated"], util::Json::array({"ok.pak"})) << run.out;
    EXPECT_EQ(out["failed"], util::Json::array({"long.pak"})) << run.out;
    EXPECT_TRUE(home.logged("sync: failed \"long.pak\": size"));
    EXPECT_FALSE(has_tmp_left(home.game()));
}

// The same when the body passes its listed size only in the sum of the pieces it comes in, each of them smaller
// than the file: the sink stops at the listed size, so the run never writes the 8 MiB the server would send.
TEST(Sync, ABodyPastItsListedSizeInManyPiecesIsCutOffThere) {
    if (::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is not installed";
    CloneHome home;
    ContentServer srv;
    const BlankFile listed{std::uint64_t{200} << 10};
    srv.list_only("long.pak", listed.sha256(), listed.size);
    FakeReply pieces = BlankFile{std::uint64_t{8} << 20}.reply();
    pieces.trickle = std::size_t{64} << 10;
    pieces.trickle_pause = std::chrono::milliseconds(5);
    srv.serve_instead("long.pak", pieces);
    srv.add_file("ok.pak", "fine");
    auto run = testing_support::run_program(
        {"prlimit", "--fsize=" + std::to_string(1 << 20), "--", testing_support::qv_invoke_path().string(), "sync",
         R"({"host":")" + srv.host() + R"("})"},
        {}, 120);
    ASSERT_EQ(run.status, 0) << run.err;
    util::Json out = util::Json::parse(run.out);
    EXPECT_EQ(out["updated"], util::Json::array({"ok.pak"})) << run.out;
    EXPECT_EQ(out["failed"], util::Json::array({"long.pak"})) << run.out;
    EXPECT_TRUE(home.logged("sync: failed \"long.pak\": size"));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.game() / "long.pak", ec));
    EXPECT_FALSE(has_tmp_left(home.game()));
}

// A body of many blocks that turns out wrong never takes the target's name, whether its digest, its length
// or its end gives it away, and leaves no temporary file.
TEST(Sync, ALargeWrongBodyNeverTakesTheTargetsName) {
    CloneHome home;
    ContentServer srv;
    const BlankFile big{(std::uint64_t{5} << 20) + 123};
    srv.list_only("digest.pak", sha("some other file"), big.size);
    srv.serve_instead("digest.pak", big.reply());
    srv.list_only("longer.pak", big.sha256(), big.size - 1);
    srv.serve_instead("longer.pak", big.reply());
    srv.list_only("shorter.pak", BlankFile{big.size + 1}.sha256(), big.size + 1);
    srv.serve_instead("shorter.pak", big.reply());
    FakeReply cut = big.reply();
    cut.fault = FakeReply::Fault::StallBody;  // headers and part of the body, then the connection closes
    cut.body = std::string(std::size_t{3} << 20, ' ');
    cut.filler = 0;
    cut.hang = std::chrono::milliseconds(50);
    srv.list_only("cut.pak", big.sha256(), big.size);
    srv.serve_instead("cut.pak", cut);
    srv.list_only("good.pak", big.sha256(), big.size);
    srv.serve_instead("good.pak", big.reply());
    for (const char* p : {"digest.pak", "longer.pak", "shorter.pak", "cut.pak"}) write_file(home.game() / p, "old");

    content::SyncOut out = content::run_sync(srv.host(), {});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.updated, std::vector<std::string>{"good.pak"});
    EXPECT_EQ(out.failed, (std::vector<std::string>{"digest.pak", "longer.pak", "shorter.pak", "cut.pak"}));
    for (const char* p : {"digest.pak", "longer.pak", "shorter.pak", "cut.pak"}) {
        EXPECT_EQ(read_file(home.game() / p), "old") << p;
    }
    EXPECT_EQ(fs::file_size(home.game() / "good.pak"), big.size);
    for (const char* line : {"sync: failed \"digest.pak\": digest", "sync: failed \"longer.pak\": size",
                             "sync: failed \"shorter.pak\": digest", "sync: failed \"cut.pak\": request"}) {
        EXPECT_TRUE(home.logged(line)) << line;
    }
    EXPECT_FALSE(has_tmp_left(home.game()));
}

// Temporary files of writes cut off earlier (a sync killed mid-file) are gone once a later sync completes; one
// that a running write still holds stays, as do files that merely end like one.
TEST(Sync, ACompletedSyncRemovesWhatInterruptedDownloadsLeft) {
    CloneHome home;
    ContentServer srv;
    srv.add_file("sub/new.pak", "N");
    const std::vector<fs::path> stale = {home.game() / ".qv-0123456789abcdef.download.tmp",
                                         home.game() / "sub/deeper/.qv-fedcba9876543210.download.tmp"};
    for (const fs::path& p : stale) write_file(p, "half a file, left by a killed sync");
    write_file(home.game() / "keep.download.tmp", "a game file that only ends like one");
    write_file(home.game() / ".qv-0123456789abcdef.atomic.tmp", "not a download's");
    auto root = util::open_root(home.game());
    ASSERT_TRUE(root);
    // Held exactly as a download running beside this sync holds its own.
    auto running = util::open_tmp_beneath(root->fd, "sub/other.pak", true, util::TmpName{{}, util::kDownloadTmp}, 0666);
    ASSERT_TRUE(running) << running.error();
    ASSERT_TRUE(util::write_all(running->fd(), "still arriving"));

    content::SyncOut out = content::run_sync(srv.host(), {});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.updated, std::vector<std::string>{"sub/new.pak"});
    std::error_code ec;
    for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p, ec)) << p;
    EXPECT_TRUE(fs::exists(home.game() / "keep.download.tmp", ec));
    EXPECT_TRUE(fs::exists(home.game() / ".qv-0123456789abcdef.atomic.tmp", ec));
    EXPECT_TRUE(home.logged("sync: swept 2 temporary file(s) of interrupted downloads"));

    // The write that was running ends well, and nothing is left but what is no download's.
    ASSERT_TRUE(running->commit(util::TmpWrite{.mode = 0666, .flush = false}));
    EXPECT_EQ(read_file(home.game() / "sub/other.pak"), "still arriving");
    EXPECT_FALSE(has_tmp_left(home.game(), {"keep.download.tmp"}));
}

// Two syncs at once on one home: the one that ends first sweeps while the other is still writing its file, which
// it must keep; both end with every file written.
TEST(Sync, TwoSyncsAtOnceBothEndRight) {
    CloneHome home;
    testing_support::FakeHttpServer srv;
    const BlankFile slow{std::uint64_t{1} << 20};
    srv.route("GET", "/launcher/manifest.json",
              FakeReply::json(R"({"files":[{"path":"sub/slow.pak","sha256":")" + slow.sha256() + R"(","size":)" +
                              std::to_string(slow.size) + "}]}"));
    srv.route("GET", "/launcher/files/sub/slow.pak", slow.reply());
    // The first sync's file arrives over about a second and a half; the second sync's at once.
    std::atomic<int> asked{0};
    srv.set_handler([&](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
        if (r.target != "/launcher/files/sub/slow.pak" || asked++ != 0) return std::nullopt;
        FakeReply paced = slow.reply();
        paced.filler_pause = std::chrono::milliseconds(100);
        return paced;
    });
    content::SyncOut first;
    std::thread running([&] { first = content::run_sync(srv.host(), {}); });
    // Bounded wait until the first sync is writing its temporary file.
    bool writing = false;
    for (int i = 0; i < 1000 && !writing; ++i) {
        writing = has_tmp_left(home.game());
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    content::SyncOut second = content::run_sync(srv.host(), {});
    bool still_writing = has_tmp_left(home.game());
    running.join();
    EXPECT_TRUE(writing);
    EXPECT_TRUE(still_writing) << "the second sync ended while the first was still writing";
    for (const content::SyncOut* out : {&first, &second}) {
        EXPECT_TRUE(out->ok);
        EXPECT_EQ(out->updated, std::vector<std::string>{"sub/slow.pak"});
        EXPECT_TRUE(out->failed.empty());
    }
    EXPECT_EQ(fs::file_size(home.game() / "sub/slow.pak"), slow.size);
    EXPECT_FALSE(has_tmp_left(home.game()));
}

// Files the manifest lists are the game's own, however much their names look like temporary files: a sync puts
// them in place and keeps them, and the verification after it sweeps none of them away.
TEST(Sync, ListedFilesWithTemporaryNamesStay) {
    CloneHome home;
    ContentServer srv;
    const std::vector<std::string> listed = {"sub/.qv-0123456789abcdef.download.tmp", "Config.ini.atomic.tmp",
                                             "data/levels.repair.tmp", "OrvaneMP_Windowed.rebuild.tmp"};
    for (const std::string& rel : listed) srv.add_file(rel, "the game's own " + rel);
    content::SyncOut out = content::run_sync(srv.host(), {});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.updated, listed);
    for (const std::string& rel : listed) {
        ASSERT_TRUE(fs::exists(home.game() / rel)) << rel;
        EXPECT_EQ(read_file(home.game() / rel), "the game's own " + rel);
    }
    content::VerifyReport report = content::verify_install_cmd(srv.host(), false, {});
    EXPECT_EQ(report.provided_bad, std::vector<std::string>{});
    EXPECT_EQ(report.repaired, std::vector<std::string>{}) << "the verification took listed files away";
    for (const std::string& rel : listed) EXPECT_TRUE(fs::exists(home.game() / rel)) << rel;
}

TEST(Sync, EarlyFailures) {
    {
        CloneHome home;
        content::SyncOut out = content::run_sync(" // ", {});
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, std::string("no server set"));
        EXPECT_NE(home.log().find("sync: FAIL no server set"), std::string::npos);
    }
    {
        CloneHome home;
        fs::remove(home.game() / "OrvaneMP.exe");
        ContentServer srv;
        content::SyncOut out = content::run_sync(srv.host(), {});
        EXPECT_EQ(out.error, std::string("game folder not found"));
        EXPECT_EQ(srv.http().requests().size(), 0U);
        EXPECT_NE(home.log().find("sync: FAIL game folder not found (no clone and no original detected \u2014 use "
                                  "Locate)"),
                  std::string::npos);
    }
    {
        CloneHome home;
        const std::string host = "127.0.0.1:" + std::to_string(testing_support::closed_port());
        content::SyncOut out = content::run_sync(host, {});
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.checked, 0U);
        EXPECT_EQ(out.error, std::string("update server unreachable"));
        EXPECT_NE(home.log().find("sync: FAIL update server unreachable (host=" + host + ")"), std::string::npos);
    }
    for (std::string body : {R"({"files":[],"files":[]})", R"({"files":[]} trailing)", R"({"files":"x"})"}) {
        CloneHome home;
        ContentServer srv;
        srv.set_manifest_text(body);
        content::SyncOut out = content::run_sync(srv.host(), {});
        EXPECT_EQ(out.error, std::string("update server unreachable")) << body;
    }
}

TEST(Sync, CommandEmitsProgressEvents) {
    CloneHome home;
    ContentServer srv;
    srv.add_file("one.pak", "1");
    app::RecordingHandle handle;
    content::SyncOut out = app::sync_cmd(handle, srv.host());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(handle.lines(),
              (std::vector<std::string>{R"(event sync-progress {"done":0,"total":1,"file":""})",
                                        R"(event sync-progress {"done":1,"total":1,"file":"one.pak"})"}));
}

// Every sync that read the manifest rebuilds the windowed executable, also when it downloaded nothing, and so does
// a verification through its healing sync; a run that never got that far leaves the executable as it was.
TEST(ContentCommands, ASyncThatReadTheManifestRebuildsTheWindowedExecutable) {
    const std::string rebuilt = read_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/windowed/OrvaneMP_Windowed.exe");
    struct Case {
        const char* name;
        std::function<void(const std::string& host)> run;
        bool no_host;
        bool bad_file;  // a served file in the clone is damaged
        bool rebuilds;
    };
    app::RecordingHandle handle;
    auto sync = [&handle](const std::string& host) { (void)app::sync_cmd(handle, host); };
    auto verify = [](const std::string& host) { (void)app::verify_install_cmd(host, false); };
    const Case cases[] = {
        {"sync with nothing to download", sync, false, false, true},
        {"sync that downloads", sync, false, true, true},
        {"sync without a server", sync, true, false, false},
        {"verification that heals", verify, false, true, true},
        {"verification with nothing to heal", verify, false, false, false},
    };
    for (const Case& c : cases) {
        CloneHome home;
        content_testing::make_fixture_install(home.game());
        write_file(home.game() / "OrvaneMP_Windowed.exe", "stale");
        ContentServer srv;
        srv.add_file("hook.dll", "HOOK");
        srv.set_required_json(R"([{"path":"OrvaneMP.exe"}])");
        write_file(home.game() / "hook.dll", c.bad_file ? "damaged" : "HOOK");
        c.run(c.no_host ? std::string() : srv.host());
        EXPECT_EQ(read_file(home.game() / "OrvaneMP_Windowed.exe"), c.rebuilds ? rebuilt : std::string("stale"))
            << c.name;
        EXPECT_EQ(read_file(home.game() / "hook.dll"), c.no_host && c.bad_file ? "damaged" : "HOOK") << c.name;
    }
}

TEST(ManifestFetch, SchemeAndUnusableReplies) {
    util::http::Client client;
    ContentServer srv;
    auto got = content::fetch_manifest(client, srv.host());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->scheme, "http");  // https first; the loopback host may repeat over http
    testing_support::FakeHttpServer plain;
    plain.route("GET", "/launcher/manifest.json", FakeReply::json(R"({"files":[]})", 500));
    EXPECT_FALSE(content::fetch_manifest(client, plain.host()));
    plain.route("GET", "/launcher/manifest.json", FakeReply::redirect("/moved"));
    plain.route("GET", "/moved", FakeReply::json(R"({"files":[]})"));
    EXPECT_TRUE(content::fetch_manifest(client, plain.host()));
    EXPECT_FALSE(content::fetch_manifest(client, "bad host@x"));
}

// Whatever keeps the manifest from being read (no connection, a refusal, a body that breaks off or does not
// read, a fifth redirect in a row, a redirect off loopback to plain http, a host off loopback that has no https)
// leaves every kind of run without it: the sync and the update check answer the server unreachable, and the
// verification says its fetch failed and checks the built-in lists alone. Below 400 and up to four redirects in a
// row, the manifest reads.
TEST(ManifestFetch, AnUnusableManifestLeavesEveryRunWithoutIt) {
    using Fault = FakeReply::Fault;
    // Reached only by a plain-http redirect off loopback being followed; it serves a manifest that would read.
    testing_support::FakeHttpServer elsewhere;
    // The manifest served after `n` redirects in a row.
    auto hops = [](int n) {
        return [n](ContentServer& s) {
            auto hop = [](int i) { return "/hop" + std::to_string(i); };
            s.set_manifest_reply(FakeReply::redirect(hop(1)));
            for (int i = 1; i < n; ++i) s.http().route("GET", hop(i), FakeReply::redirect(hop(i + 1)));
            s.http().route("GET", hop(n), FakeReply::json(s.manifest_text()));
        };
    };
    auto status = [](int code) {
        return [code](ContentServer& s) { s.set_manifest_reply(FakeReply::json(s.manifest_text(), code)); };
    };
    struct Case {
        const char* name;
        std::function<void(ContentServer&)> serve;
        std::function<std::string(ContentServer&)> host;  // unset: the server's own
        bool readable;
        std::optional<std::size_t> manifest_asks;  // plain-http requests for the manifest over the three runs
    };
    const std::vector<Case> cases = {
        {"served", [](ContentServer&) {}, {}, true, std::nullopt},
        {"nothing listens", [](ContentServer&) {},
         [](ContentServer&) { return "127.0.0.1:" + std::to_string(testing_support::closed_port()); }, false,
         std::nullopt},
        {"status 399", status(399), {}, true, std::nullopt},
        {"status 400", status(400), {}, false, std::nullopt},
        {"status 404", status(404), {}, false, std::nullopt},
        {"status 503", status(503), {}, false, std::nullopt},
        {"body breaks off",
         [](ContentServer& s) {
             FakeReply r = FakeReply::failing(Fault::StallBody, std::chrono::milliseconds(100));
             r.body = s.manifest_text();
             s.set_manifest_reply(r);
         },
         {},
         false,
         std::nullopt},
        {"not JSON",
         [](ContentServer& s) { s.set_manifest_text("<html>maintenance</html>"); },
         {},
         false,
         std::nullopt},
        {"a key twice",
         [](ContentServer& s) { s.set_manifest_text(R"({"files":[],"files":[]})"); },
         {},
         false,
         std::nullopt},
        {"four redirects", hops(4), {}, true, std::nullopt},
        {"five redirects", hops(5), {}, false, std::nullopt},
        {"redirect off loopback to plain http",
         [&elsewhere](ContentServer& s) {
             elsewhere.set_default(FakeReply::json(s.manifest_text()));
             s.set_manifest_reply(
                 FakeReply::redirect("http://0.0.0.0:" + std::to_string(elsewhere.port()) + "/launcher/manifest.json"));
         },
         {},
         false,
         std::nullopt},
        // 0.0.0.0 is no loopback literal, yet it reaches this machine: only the https attempt may be made.
        {"host off loopback", [](ContentServer&) {},
         [](ContentServer& s) { return "0.0.0.0:" + std::to_string(s.http().port()); }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloneHome home;
        ContentServer srv;
        srv.add_file("hook.dll", "HOOK");
        srv.set_required_json(R"([{"path":"OrvaneMP.exe"}])");
        c.serve(srv);
        const std::string host = c.host ? c.host(srv) : srv.host();
        const std::optional<std::string> unreachable =
            c.readable ? std::nullopt : std::optional<std::string>("update server unreachable");
        const std::vector<std::string> hook =
            c.readable ? std::vector<std::string>{"hook.dll"} : std::vector<std::string>{};

        content::UpdateCheck u = content::check_updates(host);
        EXPECT_EQ(u.ok, c.readable);
        EXPECT_EQ(u.content_files, c.readable ? 1U : 0U);
        EXPECT_EQ(u.error, unreachable);

        content::VerifyReport v = app::verify_install_cmd(host, false);
        EXPECT_EQ(v.fetch_failed, !c.readable);
        EXPECT_EQ(v.repaired, hook);
        EXPECT_EQ(v.checked, c.readable ? 2U : 57U);  // the served lists, or the built-in ones
        std::error_code ec;
        fs::remove(home.game() / "hook.dll", ec);

        content::SyncOut out = content::run_sync(host, {});
        EXPECT_EQ(out.ok, c.readable);
        EXPECT_EQ(out.updated, hook);
        EXPECT_EQ(out.error, unreachable);
        EXPECT_EQ(home.logged("sync: FAIL update server unreachable (host=" + host + ")"), !c.readable);
        if (!c.readable) {
            EXPECT_TRUE(srv.file_requests().empty());
        }
        if (c.manifest_asks) {
            EXPECT_EQ(srv.manifest_requests(), *c.manifest_asks);
        }
    }
    EXPECT_EQ(elsewhere.connections(), 0U);
}

// The manifest may fill its cap of 64 MiB, counted after gzip decoding, and not pass it by one byte.
TEST(ManifestFetch, AManifestMayFillItsCapButNotPassIt) {
    constexpr std::uint64_t kCap = std::uint64_t{64} << 20;
    const std::string head = R"({"files":[{"path":"a.pak","sha256":")" + sha("a") + R"("}]})";
    struct Case {
        const char* name;
        std::uint64_t size;
        bool gzip;
        bool readable;
        std::size_t pieces;  // the reply's writes, when it comes in pieces
    };
    constexpr std::size_t kWhole = 0;
    constexpr std::size_t kPiece = std::size_t{16} << 20;
    const Case cases[] = {
        {"one byte below the cap", kCap - 1, false, true, kWhole},
        {"exactly the cap", kCap, false, true, kWhole},
        {"one byte past the cap", kCap + 1, false, false, kWhole},
        {"exactly the cap, gzip", kCap, true, true, kWhole},
        {"one byte past the cap, gzip", kCap + 1, true, false, kWhole},
        {"exactly the cap in pieces of 16 MiB", kCap, false, true, kPiece},
        {"one byte past the cap in pieces of 16 MiB", kCap + 1, false, false, kPiece},
    };
    testing_support::FakeHttpServer srv;
    util::http::Client client(content::client_options(content::ClientUse::Sync));
    for (const Case& c : cases) {
        // White space may follow the object: the document stays readable whatever its length.
        FakeReply r = FakeReply::json(head);
        if (c.gzip) {
            r.body.append(c.size - head.size(), ' ');
            r.gzip = true;
        } else {
            r.filler = c.size - head.size();
        }
        r.trickle = c.pieces;
        srv.route("GET", "/launcher/manifest.json", r);
        auto got = content::fetch_manifest(client, srv.host());
        EXPECT_EQ(got.has_value(), c.readable) << c.name;
        if (got) {
            EXPECT_EQ(got->manifest.files.size(), 1U) << c.name;
        }
    }
}

// Each kind of run has a client of its own: the time each request may take whole, the time its connection may
// take, and the redirects it follows in a row.
TEST(ContentClients, EachKindOfRunHasItsOwnLimits) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        content::ClientUse use;
        seconds timeout;
    };
    const Case cases[] = {
        {"sync", content::ClientUse::Sync, seconds(60)},
        {"update check", content::ClientUse::UpdateCheck, seconds(15)},
        {"verification", content::ClientUse::Verify, seconds(20)},
    };
    for (const Case& c : cases) {
        util::http::Options o = content::client_options(c.use);
        EXPECT_EQ(o.timeout, c.timeout) << c.name;
        EXPECT_EQ(o.connect_timeout, seconds(30)) << c.name;
        EXPECT_EQ(o.max_redirects, 4) << c.name;
    }
}

TEST(UpdateCheck, CountsWhatASyncWouldDownload) {
    CloneHome home;
    ContentServer srv;
    srv.add_file("same.pak", "same");
    srv.add_file("new.pak", std::string(1000, 'n'));
    srv.list_only("nosize.pak", sha("x"));
    srv.list_only("../unsafe.pak", sha("x"), 5000);
    write_file(home.game() / "same.pak", "same");
    content::UpdateCheck u = content::check_updates(srv.host() + "/");
    EXPECT_TRUE(u.ok);
    EXPECT_EQ(u.content_files, 2U);
    EXPECT_EQ(u.content_bytes, 1000U);
    EXPECT_EQ(u.error, std::nullopt);
    EXPECT_TRUE(srv.file_requests().empty());
    util::OJson j = u;
    EXPECT_EQ(util::dump(j),
              R"({"ok":true,"launcher_version":null,"content_files":2,"content_bytes":1000,"error":null})");

    EXPECT_EQ(content::check_updates("  ").error, std::string("no server set"));
    EXPECT_EQ(content::check_updates("127.0.0.1:" + std::to_string(testing_support::closed_port())).error,
              std::string("update server unreachable"));
    fs::remove(home.game() / "OrvaneMP.exe");
    content::UpdateCheck none = content::check_updates(srv.host());
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.content_files, 0U);
}

void set_mtime(const fs::path& p, time_t secs) {
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(Verify, ReportsRequiredGapsAndHealsProvidedFiles) {
    CloneHome home;
    ContentServer srv;
    srv.add_file("prov/a.pak", "A");
    srv.add_file("prov/b.pak", "B");
    srv.add_file("prov/ok.pak", "OK");
    srv.set_required_json(R"([{"path":"OrvaneMP.exe"},{"path":"VxMath.dll"},{"path":"CK2.dll","size":3},)"
                          R"({"path":"../escape.dll"}])",
                          R"(["game/Textures"])");
    write_file(home.game() / "prov/a.pak", "corrupt");
    write_file(home.game() / "prov/ok.pak", "OK");
    write_file(home.game() / "CK2.dll", "four");
    const std::string leftover = ".qv-0123456789abcdef.download.tmp";  // as an interrupted download leaves it
    write_file(home.game() / leftover, "interrupted");

    content::VerifyReport r = app::verify_install_cmd(srv.host(), false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.checked, 3U + 3U + 1U);
    EXPECT_TRUE(r.provided_bad.empty());
    EXPECT_EQ(r.repaired, (std::vector<std::string>{"prov/a.pak", "prov/b.pak"}));
    EXPECT_EQ(r.required_missing, std::vector<std::string>{"VxMath.dll"});
    EXPECT_EQ(r.required_corrupt, std::vector<std::string>{"CK2.dll"});
    EXPECT_EQ(r.dirs_missing, std::vector<std::string>{"game/Textures"});
    EXPECT_EQ(read_file(home.game() / "prov/a.pak"), "A");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.game() / leftover, ec));
    util::OJson j = r;
    EXPECT_EQ(read_file(home.data() / "verify.report"), util::dump_pretty(j));
    std::string log = home.log();
    EXPECT_NE(log.find("verify: swept 1 orphan tmp file(s) from an interrupted update"), std::string::npos);
    EXPECT_NE(log.find("verify: GAPS checked=7 provided_bad=[] required_missing=[\"VxMath.dll\"] "
                       "required_corrupt=[\"CK2.dll\"] dirs_missing=[\"game/Textures\"] "
                       "repaired=[\"prov/a.pak\", \"prov/b.pak\"] full=false"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(home.data() / "verify.state", ec));
}

TEST(Verify, TheCacheSkipsUnchangedFilesUntilAFullRun) {
    CloneHome home;
    ContentServer srv;
    srv.add_file("a.pak", "AAAA");
    srv.set_required_json(R"([{"path":"OrvaneMP.exe"}])");
    write_file(home.game() / "a.pak", "AAAA");
    set_mtime(home.game() / "a.pak", 1700000000);
    content::VerifyReport first = app::verify_install_cmd(srv.host(), false);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.checked, 2U);
    // Nothing was bad: the manifest was asked for once, and no sync ran.
    EXPECT_EQ(srv.manifest_requests(), 1U);
    EXPECT_EQ(home.log().find("sync: start"), std::string::npos);

    // Same size and second: a non-full run answers from the cache and sees no change.
    write_file(home.game() / "a.pak", "BBBB");
    set_mtime(home.game() / "a.pak", 1700000000);
    srv.http().clear_requests();
    content::VerifyReport cached = app::verify_install_cmd(srv.host(), false);
    EXPECT_TRUE(cached.ok);
    EXPECT_TRUE(srv.file_requests().empty());

    content::VerifyReport full = app::verify_install_cmd(srv.host(), true);
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(full.repaired, std::vector<std::string>{"a.pak"});
    EXPECT_EQ(read_file(home.game() / "a.pak"), "AAAA");
}

TEST(Verify, WithoutServerOrClone) {
    CloneHome home;
    // No manifest: only the built-in lists are checked, and nothing is downloaded.
    content::VerifyReport r =
        app::verify_install_cmd("127.0.0.1:" + std::to_string(testing_support::closed_port()), false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.checked, 57U);
    EXPECT_TRUE(r.provided_bad.empty());
    EXPECT_EQ(r.required_missing.size(), 55U);  // all but the executable
    EXPECT_EQ(r.dirs_missing, std::vector<std::string>{"game/Textures"});

    fs::remove(home.game() / "OrvaneMP.exe");
    fs::remove(home.data() / "verify.report");
    content::VerifyReport none = app::verify_install_cmd("", true);
    EXPECT_EQ(none.error, std::string("game folder not found"));
    EXPECT_EQ(none.checked, 0U);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(home.data() / "verify.report", ec));
}

std::uint64_t mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// A file the healing sync wrote again is judged by its new bytes, even when it kept the size and the second that
// the cache knew for the bad ones.
TEST(Verify, AHealedFileIsNotJudgedByItsOldCacheEntry) {
    bool same_second = false;
    for (int attempt = 0; attempt < 10 && !same_second; ++attempt) {
        // Start just after a second begins, so the bad file and its rewrite share it.
        auto now = std::chrono::system_clock::now().time_since_epoch();
        std::this_thread::sleep_for(std::chrono::seconds(1) - (now % std::chrono::seconds(1)));
        CloneHome home;
        ContentServer srv;
        srv.add_file("hook.dll", "GOOD");
        srv.set_required_json(R"([{"path":"OrvaneMP.exe"}])");
        write_file(home.game() / "hook.dll", "BAD!");
        const std::string second = std::to_string(mtime_of(home.game() / "hook.dll"));
        write_file(home.data() / "verify.state", "4|" + second + "|" + sha("BAD!") + "|hook.dll\n");

        content::VerifyReport r = app::verify_install_cmd(srv.host(), false);
        ASSERT_EQ(read_file(home.game() / "hook.dll"), "GOOD");
        same_second = std::to_string(mtime_of(home.game() / "hook.dll")) == second;
        if (!same_second) continue;  // a later second tells the files apart anyway: try again
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.provided_bad.empty());
        EXPECT_EQ(r.repaired, std::vector<std::string>{"hook.dll"});
        EXPECT_NE(read_file(home.data() / "verify.state").find("4|" + second + "|" + sha("GOOD") + "|hook.dll\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(same_second) << "no attempt rewrote the file within the second it was planted";
}

// A report tells, in members after all the others, whether the served manifest or files could not be fetched, and
// whether the clone lacks served files for it: a content server that refuses, stalls or breaks off leaves a fresh
// clone without them.
TEST(Verify, TellsWhenTheServedFilesCouldNotBeFetched) {
    using Fault = FakeReply::Fault;
    const auto stall = std::chrono::milliseconds(200);
    struct Case {
        const char* name;
        std::function<void(ContentServer&)> serve;  // faults planted on a server that lists "hook.dll"
        bool refused;                               // asked at a port nothing listens on
        bool no_host;
        bool failed;
    };
    const std::vector<Case> cases = {
        {"served", [](ContentServer&) {}, false, false, false},
        {"no host asked", [](ContentServer&) {}, false, true, false},
        {"server refuses", [](ContentServer&) {}, true, false, true},
        {"manifest stalls, then the line drops",
         [&](ContentServer& s) { s.set_manifest_reply(FakeReply::failing(Fault::StallBody, stall)); }, false, false,
         true},
        {"manifest never answered",
         [&](ContentServer& s) { s.set_manifest_reply(FakeReply::failing(Fault::Hang, stall)); }, false, false, true},
        {"file stalls",
         [&](ContentServer& s) { s.serve_instead("hook.dll", FakeReply::failing(Fault::StallBody, stall)); }, false,
         false, true},
        {"file refused", [](ContentServer& s) { s.serve_instead("hook.dll", FakeReply::text("busy", 503)); }, false,
         false, true},
        // The verification read the manifest; the healing sync that follows no longer can.
        {"manifest gone by the healing sync",
         [](ContentServer& s) { s.set_manifest_reply_from(2, FakeReply::text("later", 503)); }, false, false, true},
    };
    const std::vector<std::string> members = {
        "ok",           "checked",  "provided_bad", "required_missing", "required_corrupt",
        "dirs_missing", "repaired", "error",        "fetch_failed",     "served_missing"};
    for (const Case& c : cases) {
        CloneHome home;
        ContentServer srv;
        srv.add_file("hook.dll", "HOOK");
        srv.set_required_json(R"([{"path":"OrvaneMP.exe"}])");
        c.serve(srv);
        std::string host = srv.host();
        if (c.refused) host = "127.0.0.1:" + std::to_string(testing_support::closed_port());
        if (c.no_host) host.clear();

        content::VerifyReport r = app::verify_install_cmd(host, false);
        util::OJson j = r;
        std::vector<std::string> keys;
        for (const auto& item : j.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, members) << c.name;
        EXPECT_EQ(j.value("fetch_failed", !c.failed), c.failed) << c.name;
        // What it could not fetch this fresh clone lacks, and it has no hook libraries either.
        EXPECT_EQ(j.value("served_missing", !c.failed), c.failed) << c.name;
        const std::string flag = c.failed ? "true" : "false";
        std::string tail = "  \"error\": null,\n  \"fetch_failed\": ";
        tail += flag;
        tail += ",\n  \"served_missing\": ";
        tail += flag;
        tail += "\n}";
        const std::string file = read_file(home.data() / "verify.report");
        EXPECT_TRUE(file.ends_with(tail)) << c.name << ": " << file;
        std::error_code ec;
        EXPECT_EQ(fs::exists(home.game() / "hook.dll", ec), !c.failed && !c.no_host) << c.name;
    }
    // The empty record of a failed job claims no failed fetch.
    util::OJson empty = content::VerifyReport{};
    EXPECT_EQ(empty.value("fetch_failed", true), false);
}

// The launcher itself in headless mode.
TEST(HeadlessSync, SyncsPrintsAndExits) {
    std::error_code exists_ec;
    if (!fs::exists(testing_support::launcher_path(), exists_ec)) GTEST_SKIP() << "built without the window host";
    CloneHome home;
    ContentServer srv;
    srv.add_file("a.pak", "A");
    srv.add_file("sub/b.pak", "B");
    srv.add_file("c.pak", "C");
    write_file(home.game() / "c.pak", "C");
    auto run = [&](const std::string& host) {
        return testing_support::run_program({testing_support::launcher_path().string(), "--sync", host}, {}, 120);
    };
    auto first = run(srv.host());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "syncing against " + srv.host() + " \u2026\n  0/2  \n  1/2  a.pak\n  2/2  sub/b.pak\n");
    EXPECT_EQ(first.out,
              "{\n  \"ok\": true,\n  \"checked\": 3,\n  \"updated\": [\n    \"a.pak\",\n    \"sub/b.pak\"\n  ],\n"
              "  \"failed\": [],\n  \"error\": null\n}\n");
    EXPECT_EQ(read_file(home.game() / "sub/b.pak"), "B");

    auto second = run(srv.host());
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "syncing against " + srv.host() + " \u2026\n");
    EXPECT_NE(second.out.find("\"updated\": []"), std::string::npos);

    const std::string dead = "127.0.0.1:" + std::to_string(testing_support::closed_port());
    auto third = run(dead);
    EXPECT_EQ(third.status, 1);
    EXPECT_NE(third.out.find("\"error\": \"update server unreachable\""), std::string::npos);
    EXPECT_EQ(third.err, "syncing against " + dead + " \u2026\n");

    // Some files written, some failed: the run went through, with gaps.
    ContentServer partly;
    partly.add_file("new.pak", "N");
    partly.add_file("gone.pak", "G");
    partly.serve_instead("gone.pak", FakeReply::text("", 404));
    auto fourth = run(partly.host());
    EXPECT_EQ(fourth.status, 2) << fourth.err;
    EXPECT_EQ(fourth.out,
              "{\n  \"ok\": true,\n  \"checked\": 2,\n  \"updated\": [\n    \"new.pak\"\n  ],\n"
              "  \"failed\": [\n    \"gone.pak\"\n  ],\n  \"error\": null\n}\n");

    // Every file failed: the record is ok, but with an error.
    auto fifth = run(partly.host());
    EXPECT_EQ(fifth.status, 1) << fifth.err;
    EXPECT_NE(fifth.out.find("\"ok\": true"), std::string::npos) << fifth.out;
    EXPECT_NE(fifth.out.find("\"error\": \"Couldn't download game files"), std::string::npos) << fifth.out;
    EXPECT_NE(home.log().find("sync: failed \"gone.pak\": status 404"), std::string::npos);
}

}  // namespace
