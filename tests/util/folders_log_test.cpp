// Data and configuration folders from the environment, the time stamp and the log's size rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "support/bounded.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"

namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;
namespace fs = std::filesystem;

using Env = std::map<std::string, std::optional<std::string>>;

// Sets exactly the folder variables of `env`, unsetting the others.
void only(EnvGuard& g, const Env& env) {
    // Goes through all five names whatever `env` holds, so a folder variable from the developer's
    // own environment cannot leak into a test. A variable that `env` leaves out is passed as
    // nullopt, while one listed with "" is passed as an empty string; the tables below rely on
    // that difference.
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "APPDATA", "XDG_CONFIG_HOME"}) {
        auto it = env.find(name);
        g.set(name, it == env.end() ? std::nullopt : it->second);
    }
}

// Turns the optional into text so that a failed comparison prints readably and "None" differs from
// an empty path, "Some()". Comparing strings is also stricter than comparing paths, which would
// treat "/a//b" and "/a/b" as equal.
std::string show(const std::optional<fs::path>& p) { return p ? "Some(" + p->string() + ")" : "None"; }

TEST(Folders, AppHomeAndCfgHomeFollowTheEnvironment) {
    struct Case {
        const char* what;
        Env env;
        std::optional<fs::path> app;
        std::optional<fs::path> cfg;
    };
    // The cases pin two independent search orders. The data folder comes from LOCALAPPDATA, then
    // XDG_DATA_HOME, then HOME plus .local/share, with the program's folder name appended. The
    // configuration folder comes from APPDATA, then XDG_CONFIG_HOME, then HOME plus .config, with
    // nothing appended. With only HOME=/home/u, the results are
    // /home/u/.local/share/QuellmoorVantor and /home/u/.config.
    const Case cases[] = {
        {"LOCALAPPDATA wins over XDG_DATA_HOME",
         {{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
         fs::path("/l/QuellmoorVantor"),
         fs::path("/h/.config")},
        {"empty LOCALAPPDATA counts as unset",
         {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
         fs::path("/x/QuellmoorVantor"),
         fs::path("/h/.config")},
        {"empty LOCALAPPDATA and XDG_DATA_HOME fall back to HOME",
         {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
         fs::path("/h/.local/share/QuellmoorVantor"),
         fs::path("/h/.config")},
        {"empty XDG_DATA_HOME counts as unset",
         {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
         fs::path("/h/.local/share/QuellmoorVantor"),
         fs::path("/h/.config")},
        {"every variable empty: no folders",
         {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}, {"APPDATA", ""}, {"XDG_CONFIG_HOME", ""}},
         std::nullopt,
         std::nullopt},
        {"relative XDG_DATA_HOME stays relative",
         {{"XDG_DATA_HOME", "rel/d"}},
         fs::path("rel/d/QuellmoorVantor"),
         std::nullopt},
        {"relative LOCALAPPDATA stays relative",
         {{"LOCALAPPDATA", "rel/l"}, {"XDG_DATA_HOME", "/x"}},
         fs::path("rel/l/QuellmoorVantor"),
         std::nullopt},
        {"only HOME",
         {{"HOME", "/home/u"}},
         fs::path("/home/u/.local/share/QuellmoorVantor"),
         fs::path("/home/u/.config")},
        {"APPDATA wins over XDG_CONFIG_HOME",
         {{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}},
         fs::path("/h/.local/share/QuellmoorVantor"),
         fs::path("/a")},
        {"empty APPDATA counts as unset",
         {{"APPDATA", ""}, {"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}},
         fs::path("/h/.local/share/QuellmoorVantor"),
         fs::path("/c")},
        {"empty XDG_CONFIG_HOME counts as unset",
         {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
         fs::path("/h/.local/share/QuellmoorVantor"),
         fs::path("/h/.config")},
        {"empty APPDATA and XDG_CONFIG_HOME, no HOME",
         {{"APPDATA", ""}, {"XDG_CONFIG_HOME", ""}},
         std::nullopt,
         std::nullopt},
        {"relative XDG_CONFIG_HOME stays unchanged", {{"XDG_CONFIG_HOME", "rel/c"}}, std::nullopt, fs::path("rel/c")},
        {"relative APPDATA stays unchanged",
         {{"APPDATA", "rel/a"}, {"HOME", "/h"}},
         fs::path("/h/.local/share/QuellmoorVantor"),
         fs::path("rel/a")},
        {"values are not trimmed",
         {{"HOME", " /h "}},
         fs::path(" /h /.local/share/QuellmoorVantor"),
         fs::path(" /h /.config")},
        {"nothing set", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EnvGuard g;
        only(g, c.env);
        EXPECT_EQ(show(util::app_home()), show(c.app)) << c.what;
        EXPECT_EQ(show(util::cfg_home()), show(c.cfg)) << c.what;
    }
}

// Looking a folder up must have no effect on disk. HOME points at a directory that does not exist,
// and both results would lie below it, so checking that one parent covers both functions.
TEST(Folders, NeitherFolderIsCreated) {
    TempDir t;
    EnvGuard g;
    only(g, {{"HOME", (t / "home").string()}});
    // Without values the final check would pass for the wrong reason, as nothing would have been
    // looked up below HOME.
    ASSERT_TRUE(util::app_home().has_value());
    ASSERT_TRUE(util::cfg_home().has_value());
    EXPECT_FALSE(fs::exists(t / "home"));
}

TEST(Stamp, UtcStampTable) {
    struct Case {
        std::int64_t secs;
        const char* text;
    };
    // Seconds before the epoch are clamped to it. The leap day cases cover the century rule:
    // 951782400 and 4107542400 both lie 59 days after 1 January of their year, which is 29
    // February in 2000, a leap year, but 1 March in 2100, which is not. The last row is the final
    // second that fits a four-digit year.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00Z"},
        {-1, "1970-01-01 00:00:00Z"},
        {-86400LL * 400, "1970-01-01 00:00:00Z"},
        {1709251199, "2024-02-29 23:59:59Z"},
        {1709214359, "2024-02-29 13:45:59Z"},
        {951782400, "2000-02-29 00:00:00Z"},
        {4107542400, "2100-03-01 00:00:00Z"},
        {172065600, "1975-06-15 12:00:00Z"},
        {253402300799, "9999-12-31 23:59:59Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(util::utc_stamp_at(c.secs), c.text) << c.secs;
}

// The clock's value is unknown here, so only the layout is checked; the table above covers the
// values.
TEST(Stamp, CurrentStampHasTheFixedShape) {
    EXPECT_TRUE(std::regex_match(util::utc_stamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ)")));
}

// Points the data folder into a temporary directory, so log lines land in a file the test can
// read. SetUp does not create the data folder; a test that needs it, or something else in its
// place, arranges that itself.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override { only(env_, {{"LOCALAPPDATA", (tmp_ / "data").string()}}); }
    [[nodiscard]] fs::path log() const { return tmp_ / "data" / "QuellmoorVantor" / "launcher.log"; }

    // Members are destroyed in reverse order, so the environment guard goes before the directory
    // its variable points to.
    TempDir tmp_;
    EnvGuard env_;
};

// One whole entry: stamp, a space, the message as group 1, and the line end. The dot does not
// match a newline, so a text holding two entries fails to match.
const std::regex kEntry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ (.*)\n)");

TEST_F(LogFile, CreatesTheFolderAndAppendsStampedLines) {
    util::log_line("first: a=1");
    util::log_line("second: b=2");
    std::string text = testing_support::read_file(log());
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::smatch m;
    // The match results keep iterators into the string that was searched, so each line needs a
    // named string that outlives the reads of `m`.
    std::string one = text.substr(0, nl + 1);
    ASSERT_TRUE(std::regex_match(one, m, kEntry)) << one;
    EXPECT_EQ(m[1], "first: a=1");
    std::string two = text.substr(nl + 1);
    ASSERT_TRUE(std::regex_match(two, m, kEntry)) << two;
    EXPECT_EQ(m[1], "second: b=2");
}

TEST_F(LogFile, MessageIsWrittenUnchanged) {
    util::log_line("two\nlines \"quoted\"");
    std::string text = testing_support::read_file(log());
    // The stamp takes 20 characters and the space one, giving 21, and the last 1 is the closing
    // newline. Stopping here on a mismatch also keeps substr(20) from throwing on a text that is
    // too short.
    ASSERT_EQ(text.size(), 21 + std::string("two\nlines \"quoted\"").size() + 1);
    EXPECT_EQ(text.substr(20), " two\nlines \"quoted\"\n");
}

TEST_F(LogFile, SizeRuleKeepsExactlyTheLimitAndDropsOneByteMore) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    // The limit is 262144 bytes and applies to the size before the new entry is added. A file of
    // 262143 bytes is kept and grows to 262170, past the limit; one of 262145 bytes loses its old
    // content and ends up holding just the 27 bytes of the new entry.
    const Case cases[] = {{0, true}, {262143, true}, {262144, true}, {262145, false}, {300000, false}};
    for (const Case& c : cases) {
        testing_support::write_file(log(), std::string(c.size, 'x'));
        util::log_line("entry");
        std::string text = testing_support::read_file(log());
        // Stamp, space, the five letters of "entry" and the newline: 27 bytes.
        const std::size_t entry = 20 + 1 + 5 + 1;
        if (c.kept) {
            EXPECT_EQ(text.size(), c.size + entry) << c.size;
            EXPECT_EQ(text.substr(0, c.size), std::string(c.size, 'x')) << c.size;
        } else {
            EXPECT_EQ(text.size(), entry) << c.size;
        }
        EXPECT_EQ(text.substr(text.size() - 7), " entry\n") << c.size;
    }
}

// Something other than a regular file at launcher.log: the line is dropped, nothing is followed, deleted or
// waited on, and the log works again once a regular file can take its place.
TEST_F(LogFile, OnlyARegularFileIsAppendedTo) {
    using namespace std::chrono_literals;
    enum class Kind { Link, BigLink, DanglingLink, Fifo, FifoWithReader, Folder };
    struct Case {
        const char* what;
        Kind kind;
    };
    const Case cases[] = {
        {"link to a small file", Kind::Link},         {"link to a file over the size limit", Kind::BigLink},
        {"dangling link", Kind::DanglingLink},        {"FIFO without a reader", Kind::Fifo},
        {"FIFO with a reader", Kind::FifoWithReader}, {"folder", Kind::Folder},
    };
    const std::string marker = "OUTSIDE-MARKER-5d21\n";
    for (const Case& c : cases) {
        const fs::path outside = tmp_ / "outside" / "target";
        std::error_code ec;
        // Each round starts from an empty place, because the previous one left a link, FIFO or
        // folder at the log's path. remove_all deletes a symbolic link itself and not its target,
        // and having nothing to remove is no error.
        fs::remove_all(tmp_ / "outside", ec);
        fs::remove_all(log(), ec);
        // The parent must exist before the link or FIFO is made, since neither call creates
        // missing folders.
        fs::create_directories(log().parent_path());
        // The big target holds 300020 bytes, over the log's limit, so applying the size rule
        // through the link would show up as lost content.
        const std::string outside_bytes = c.kind == Kind::BigLink ? marker + std::string(300000, 'o') : marker;
        if (c.kind != Kind::DanglingLink) testing_support::write_file(outside, outside_bytes);
        int reader = -1;
        switch (c.kind) {
            case Kind::Link:
            case Kind::BigLink:
            case Kind::DanglingLink:
                fs::create_symlink(outside, log());
                break;
            case Kind::Fifo:
            case Kind::FifoWithReader:
                ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0) << c.what;
                // Without O_NONBLOCK this open would wait for a writer. It comes before the log
                // call so that a reader is already present, in which case opening the FIFO for
                // writing would not block and a line could really get through.
                if (c.kind == Kind::FifoWithReader) reader = ::open(log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                break;
            case Kind::Folder:
                fs::create_directories(log());
                break;
        }
        // Opening a FIFO for writing normally blocks until a reader appears, so the call runs
        // under a time limit and a hang becomes a failed check.
        auto done = testing_support::run_bounded(10s, [] {
            util::log_line("entry");
            return 0;
        });
        EXPECT_EQ(done, 0) << c.what << ": the log line did not return";
        if (reader >= 0) {
            char byte = 0;
            // The read gives 0 when no writer holds the FIFO open and -1 when one does but has
            // sent nothing; a positive count would mean that a byte arrived.
            EXPECT_LE(::read(reader, &byte, 1), 0) << c.what << ": the line went into the FIFO";
            ::close(reader);
        }
        // Looks at the entry itself; fs::status would follow the link and report on its target.
        const auto st = fs::symlink_status(log());
        switch (c.kind) {
            case Kind::Link:
            case Kind::BigLink:
                EXPECT_TRUE(fs::is_symlink(st)) << c.what;
                EXPECT_EQ(testing_support::read_file(outside), outside_bytes) << c.what;
                break;
            case Kind::DanglingLink:
                EXPECT_TRUE(fs::is_symlink(st)) << c.what;
                EXPECT_FALSE(fs::exists(outside)) << c.what << ": created through the link";
                break;
            case Kind::Fifo:
            case Kind::FifoWithReader:
                EXPECT_TRUE(fs::is_fifo(st)) << c.what;
                break;
            case Kind::Folder:
                EXPECT_TRUE(fs::is_directory(st)) << c.what;
                EXPECT_TRUE(fs::is_empty(log())) << c.what;
                break;
        }
    }
    std::error_code ec;
    // The last case leaves a folder at the log's path. Once it is gone, the next line must create
    // a regular file again.
    fs::remove_all(log(), ec);
    util::log_line("back");
    EXPECT_EQ(testing_support::read_file(log()).substr(20), " back\n");
}

TEST_F(LogFile, UnwritableDataFolderIsIgnored) {
    // A regular file where the data folder's parent should be: nothing can be created below it.
    testing_support::write_file(tmp_ / "data", "not a folder");
    // The call must also return normally, as an exception leaving it would fail the test.
    util::log_line("lost");
    EXPECT_EQ(testing_support::read_file(tmp_ / "data"), "not a folder");
}

// Runs the test inside `dir`, where a relative data folder would land; restores the old working folder.
class WorkingFolder {
public:
    // The old folder is stored before the change. If the change throws, the object was never
    // constructed and its destructor does not run, so nothing needs undoing. The working folder
    // belongs to the whole process, so other threads see the change too.
    explicit WorkingFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    ~WorkingFolder() {
        std::error_code ec;
        // The error_code form is used because a destructor that throws would end the program.
        fs::current_path(old_, ec);
    }

private:
    fs::path old_;
};

// Lists files and folders at every depth, as paths relative to `dir` with forward slashes.
// Directory iteration has no fixed order, so the result is sorted to allow comparison with a
// literal list.
std::vector<std::string> entries_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out.push_back(e.path().lexically_relative(dir).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Log, NoDataFolderWritesNothing) {
    TempDir t;
    fs::create_directories(t / "config");
    // Declared after the temporary folder, so it is destroyed first and the process has left the
    // folder before that is cleaned up.
    WorkingFolder cwd(t.path());
    {
        // Only the configuration folders are known, both inside the temporary folder: the log has no place.
        EnvGuard g;
        only(g, {{"APPDATA", (t / "config").string()}, {"XDG_CONFIG_HOME", (t / "config").string()}});
        ASSERT_FALSE(util::app_home().has_value());
        util::log_line("nowhere");
    }
    EXPECT_EQ(entries_below(t.path()), std::vector<std::string>{"config"}) << "the log wrote somewhere";

    {
        // Empty folder variables count as unset: still no data folder, so still nothing written.
        EnvGuard g;
        // An empty value taken literally would give the relative path QuellmoorVantor, which
        // resolves below the working folder and would therefore show in the listing.
        only(g, {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", ""}});
        ASSERT_FALSE(util::app_home().has_value());
        util::log_line("nowhere either");
    }
    EXPECT_EQ(entries_below(t.path()), std::vector<std::string>{"config"}) << "an empty variable wrote somewhere";

    // The check sees a write: a relative LOCALAPPDATA puts the data folder below the working folder.
    EnvGuard g;
    only(g, {{"LOCALAPPDATA", "rel"}});
    util::log_line("here");
    EXPECT_EQ(entries_below(t.path()),
              (std::vector<std::string>{"config", "rel", "rel/QuellmoorVantor", "rel/QuellmoorVantor/launcher.log"}));
}

}  // namespace
