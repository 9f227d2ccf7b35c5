// The diagnostics export: collection order, ticket redaction, destination and the command's answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "diag/diag.hpp"
#include "support/bounded.hpp"
#include "support/flush_log.hpp"
#include "support/hostile_files.hpp"
#include "support/step_hooks.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

// Checks the diagnostics export at three levels: the text functions alone, collection and
// destination called in this process, and the export_diagnostics command run as a child whose zip
// is then opened by other tools. Home sets up a throwaway home folder and points the environment
// at it; child_env hands the same folders to the child, so both work on the same files. A test
// plants its files first, then exports, then compares entry names, contents and what is left on
// disk. Because Home changes the environment of the whole process, two tests using it must not run
// at once in one process.
TEST(RedactTickets, Cases) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The cases fix the line rules. Text is split at LF, a CR before an LF is dropped, and lines
    // are joined again without a final LF, so "\n\n" comes back as "\n". A line whose first word,
    // after white space, begins with "ticket" in any case is replaced whole, whatever follows:
    // "TICKETS=1" and "ticketing" both become "ticket = <redacted>". "[Ticket]" and "; ticket"
    // begin with another character and stay as they are.
    const Case cases[] = {
        {"crlf example", "[player]\r\n  Ticket = abc\r\nhost = 1.2.3.4\r\n",
         "[player]\nticket = <redacted>\nhost = 1.2.3.4"},
        {"empty file", "", ""},
        {"no final lf", "a\nticket=1", "a\nticket = <redacted>"},
        {"lone cr at the end stays", "a\r", "a\r"},
        {"blank lines kept", "\n\n", "\n"},
        {"longer key, any case", "TICKETS=1\nticketing\n", "ticket = <redacted>\nticket = <redacted>"},
        {"unicode white space", "\u00a0\u3000\tticket=1", "ticket = <redacted>"},
        {"kelvin sign lower-cases to k", "TIC\u212aET=1", "ticket = <redacted>"},
        {"other lines byte for byte", "  Host = X \r\n[Ticket]\n; ticket\nticke=1",
         "  Host = X \n[Ticket]\n; ticket\nticke=1"},
        {"dotted capital I is no i", "T\u0130CKET=1", "T\u0130CKET=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::redact_tickets(c.in), c.out) << c.name;
}

// The stamp's blank and colons become hyphens and its final Z is dropped. The name therefore has a
// fixed length, which a later test relies on, and resolves to whole seconds: two exports within
// one second ask for the same name.
TEST(ArchiveName, FromStamp) {
    EXPECT_EQ(diag::archive_name("2024-03-05 07:08:09Z"), "QuellmoorVantor-diagnostics-2024-03-05-07-08-09.zip");
}

// A home with the launcher's data folder and a clone (the game folder).
struct Home {
    // Must stay the first member: data, game and bb are initialised from it in declaration order.
    // It is also destroyed last, so the folder outlives the environment guard.
    TempDir t;
    EnvGuard env;
    fs::path data = t / "data/QuellmoorVantor";
    fs::path game = data / "game";
    fs::path bb = game / "BuildingBlocks";
    Home() {
        env.set("HOME", t.path().string());
        env.set("XDG_DATA_HOME", (t / "data").string());
        env.set("XDG_CONFIG_HOME", (t / "config").string());
        env.set("LOCALAPPDATA", std::nullopt);
        env.set("APPDATA", std::nullopt);
        env.set("TMPDIR", (t / "tmp").string());
    }
    // Two signature bytes stand for the game's executable. It is not collected itself:
    // OnlyTheGameConfigFile calls this, writes one more file and expects a count of one.
    void make_game() const { write_file(game / "OrvaneMP.exe", "MZ"); }
    // Returned by value, so a test can insert further variables, such as a preload, for one child
    // without touching this process or another child.
    [[nodiscard]] std::map<std::string, std::string> child_env() const {
        return {{"HOME", t.path().string()},
                {"XDG_DATA_HOME", (t / "data").string()},
                {"XDG_CONFIG_HOME", (t / "config").string()}};
    }
};

std::vector<std::string> names(const std::vector<diag::Entry>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

TEST(CollectDiagnostics, OrderNamesAndSkips) {
    Home h;
    h.make_game();
    // Written in another order than the one expected below, so a collection that followed creation
    // order would fail.
    for (const char* f : {"verify.report", "launcher.log", "wineprefix.path", "account.state"}) {
        write_file(h.data / f, std::string("data of ") + f);
    }
    write_file(h.game / "Config.ini", "[Video]\r\nWidth=1\r\n");
    write_file(h.bb / "arena_link.ini", "[room]\nticket=T0PSECRET-123\n");
    write_file(h.bb / "arena_link.log", "read ticket T0PSECRET-123\n");
    write_file(h.game / "zz_quickmatch.log", "g");
    write_file(h.game / "zz_quickmatch.log.1", "g1");
    // This name and the next are near misses: one lacks the last letter of ".log", the other
    // differs only in case. Neither may be collected, while "zz_quickmatch.log.1" is, so the match
    // is a case-sensitive prefix and not an exact name.
    write_file(h.game / "zz_quickmatch.lo", "no");
    write_file(h.game / "ZZ_quickmatch.log", "no");
    fs::create_directories(h.game / "zz_quickmatch.log.d");  // a folder: the read fails, skipped
    write_file(h.bb / "zz_quickmatch.log", "bb");
    write_file(h.bb / "zz_quickmatch.creds", "username=bob\nticket=CREDS-TICKET-9\n");
    write_file(h.bb / "sub/zz_quickmatch.log", "too deep");

    auto entries = diag::collect_diagnostics(h.data, h.game);
    auto got = names(entries);
    // Ten is four files from the data folder, Config.ini, the two arena_link files, two logs from
    // the game folder and one from BuildingBlocks. This has to be an ASSERT, because the lines
    // below index up to got[9].
    ASSERT_EQ(got.size(), 10U) << util::debug_list(got);
    const std::vector<std::string> head = {"launcher.log", "verify.report",  "account.state", "wineprefix.path",
                                           "Config.ini",   "arena_link.ini", "arena_link.log"};
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 7), head);
    // The two logs found by prefix are compared as a set, since a directory listing has no fixed
    // order; only their place, positions 7 and 8, is checked.
    std::set<std::string> gd_logs(got.begin() + 7, got.begin() + 9);
    EXPECT_EQ(gd_logs, (std::set<std::string>{"zz_quickmatch.log", "zz_quickmatch.log.1"}));
    // The folder name in front keeps this log apart from the game folder's log of the same file
    // name, which is also in the archive.
    EXPECT_EQ(got[9], "BuildingBlocks_zz_quickmatch.log");

    EXPECT_EQ(entries[0].bytes, "data of launcher.log");
    EXPECT_EQ(entries[4].bytes, "[Video]\r\nWidth=1\r\n");  // untouched, line ends included
    // Two kinds of redaction meet here. The configuration goes through the line rules, so its
    // ticket line is rewritten and the final LF is lost; the log below only has the value
    // replaced, so its other bytes, LF included, stay.
    EXPECT_EQ(entries[5].bytes, "[room]\nticket = <redacted>");
    // The hook's log repeats the ticket: it is blanked there too.
    EXPECT_EQ(entries[6].bytes, "read ticket <redacted>\n");
    for (const auto& e : entries) {
        EXPECT_EQ(e.bytes.find("T0PSECRET"), std::string::npos) << e.name;
        EXPECT_EQ(e.name.find("creds"), std::string::npos) << e.name;
    }
}

// A ticket is blanked in every collected file that repeats it, whichever of the hook's two files carries it; a
// value too short to be a ticket is left, so ordinary words of the logs survive.
TEST(CollectDiagnostics, TicketValuesAreBlankedWhereverAFileRepeatsThem) {
    struct Case {
        const char* name;
        std::optional<std::string> ini;    // arena_link.ini
        std::optional<std::string> creds;  // zz_quickmatch.creds
        std::string log;                   // written to launcher.log, Config.ini and the hook's logs
        std::string want;                  // what each of them holds in the archive
    };
    // Tickets are gathered from both hook files and then replaced as plain text, inside words and
    // side by side too. The limit lies between seven and eight characters: ABCDEFGH is blanked,
    // ABCDEFG stays. The key follows the same prefix rule as the line redaction, so "TICKET_ID"
    // counts. Gathering does not depend on packing: a configuration with a stray \xff byte is left
    // out of the archive, yet its ticket is still blanked in the logs.
    const Case cases[] = {
        {"in the hook's configuration only", "[room]\nticket=TICKET-A-1\n", std::nullopt, "got TICKET-A-1\n",
         "got <redacted>\n"},
        {"in the creds file only", "[room]\nhost=1.2.3.4\n", "username=bob\nticket=TICKET-C-2\n", "got TICKET-C-2\n",
         "got <redacted>\n"},
        {"creds without the hook's configuration", std::nullopt, "ticket=TICKET-C-2\n", "got TICKET-C-2\n",
         "got <redacted>\n"},
        {"a different ticket in each", "ticket=TICKET-A-1\n", "ticket=TICKET-C-2\n", "TICKET-C-2 TICKET-A-1\n",
         "<redacted> <redacted>\n"},
        {"eight characters are a ticket", "ticket=ABCDEFGH\n", std::nullopt, "ABCDEFGH\n", "<redacted>\n"},
        {"seven are not", "ticket=ABCDEFG\n", std::nullopt, "ABCDEFG\n", "ABCDEFG\n"},
        {"eight in the creds file", std::nullopt, "ticket=ABCDEFGH\n", "ABCDEFGH\n", "<redacted>\n"},
        {"seven in the creds file", std::nullopt, "ticket=ABCDEFG\n", "ABCDEFG\n", "ABCDEFG\n"},
        {"every repeat", "ticket=TICKET-A-1\n", std::nullopt, "TICKET-A-1TICKET-A-1 and TICKET-A-1",
         "<redacted><redacted> and <redacted>"},
        {"value read without its blanks, key in any case", "  TICKET_ID =\t TICKET-A-1  \r\n", std::nullopt,
         "[TICKET-A-1]", "[<redacted>]"},
        {"in a hook configuration left out as not UTF-8", "ticket=TICKET-A-1\n\xff\n", std::nullopt, "got TICKET-A-1\n",
         "got <redacted>\n"},
        {"no ticket anywhere", "host=1\n", "username=bob\n", "TICKET-A-1\n", "TICKET-A-1\n"},
    };
    for (const Case& c : cases) {
        Home h;
        h.make_game();
        if (c.ini) write_file(h.bb / "arena_link.ini", *c.ini);
        if (c.creds) write_file(h.bb / "zz_quickmatch.creds", *c.creds);
        // The same text goes into five files from three folders, so a file that misses the
        // replacement shows up by its entry name.
        for (const fs::path& f : {h.data / "launcher.log", h.game / "Config.ini", h.bb / "arena_link.log",
                                  h.game / "zz_quickmatch.log", h.bb / "zz_quickmatch.log"}) {
            write_file(f, c.log);
        }
        auto entries = diag::collect_diagnostics(h.data, h.game);
        std::size_t checked = 0;
        for (const auto& e : entries) {
            // This entry holds the case's configuration rather than c.log, and its ticket line is
            // rewritten by key whatever the value's length, so c.want does not apply to it.
            if (e.name == "arena_link.ini") continue;
            EXPECT_EQ(e.bytes, c.want) << c.name << ": " << e.name;
            ++checked;
        }
        // Without the count, an empty collection would pass the loop unchecked. Five is the number
        // of files written above; a packed creds file would make it six.
        EXPECT_EQ(checked, 5U) << c.name << ": " << util::debug_list(names(entries));
    }
}

TEST(CollectDiagnostics, InvalidUtf8HookConfigIsLeftOut) {
    Home h;
    h.make_game();
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. Line redaction needs text, so a configuration
    // that is not valid UTF-8 is dropped whole instead of being packed with its ticket in it; the
    // log beside it is still collected.
    write_file(h.bb / "arena_link.ini", "ticket=\xff\xfe\n");
    write_file(h.bb / "arena_link.log", "log");
    write_file(h.game / "Config.ini", "c");
    EXPECT_EQ(names(diag::collect_diagnostics(h.data, h.game)),
              (std::vector<std::string>{"Config.ini", "arena_link.log"}));
}

// A log far larger than anyone would read is collected as its newest 16 MiB, without reading the rest.
TEST(CollectDiagnostics, LargeLogsKeepTheirLastSixteenMiB) {
    // 16 shifted by 20 is 16777216 bytes. The shift is done in off_t, as is the one for 5 GiB
    // below, whose result of 5368709120 would not fit a 32-bit int.
    constexpr off_t kCap = off_t{16} << 20;
    const std::string head = "HEAD-OF-THE-LOG";
    const std::string tail = "TAIL-OF-THE-LOG\n";
    struct Case {
        const char* file;   // below the home folder
        const char* entry;  // name in the archive
        off_t size;
    };
    // The sizes sit exactly at the limit, one byte above it and far above it. At one byte over,
    // only the leading H of the head is cut, which is enough for the head no longer to match at
    // position 0; this catches an off-by-one at the limit.
    const Case cases[] = {
        {"data/QuellmoorVantor/wine.log", "wine.log", kCap},
        {"data/QuellmoorVantor/wine.log", "wine.log", kCap + 1},
        {"data/QuellmoorVantor/wine.log", "wine.log", off_t{5} << 30},
        {"data/QuellmoorVantor/game/BuildingBlocks/zz_quickmatch.log", "BuildingBlocks_zz_quickmatch.log",
         off_t{5} << 30},
    };
    for (const Case& c : cases) {
        Home h;
        h.make_game();
        const fs::path file = h.t / c.file;
        write_file(file, head);
        {
            // Sparse: the gigabytes cost nothing on disk.
            int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            if (::ftruncate(fd, c.size) != 0) {
                // Saved before close, which may change errno. The skip below leaves the whole
                // test, so the remaining sizes are not tried on such a file system.
                int e = errno;
                ::close(fd);
                GTEST_SKIP() << "the test folder's file system cannot hold a sparse file of " << c.size
                             << " bytes: " << std::strerror(e);
            }
            // The tail ends exactly at the file's size. It is 16 bytes long, so with 16777217
            // bytes it is written at offset 16777201, and the last 16 bytes collected must equal
            // it.
            ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), c.size - static_cast<off_t>(tail.size())),
                      static_cast<ssize_t>(tail.size()));
            ::close(fd);
        }
        const auto start = std::chrono::steady_clock::now();
        auto entries = diag::collect_diagnostics(h.data, h.game);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(10)) << c.file << " " << c.size;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const diag::Entry& e) { return e.name == c.entry; });
        ASSERT_NE(it, entries.end()) << c.entry << " " << c.size;
        EXPECT_EQ(it->bytes.size(), static_cast<std::size_t>(std::min(c.size, kCap))) << c.entry << " " << c.size;
        EXPECT_EQ(it->bytes.substr(it->bytes.size() - tail.size()), tail) << c.entry << " " << c.size;
        // The head is expected at the start only when the file fits the limit; beyond it the
        // collected part has to begin later in the file.
        EXPECT_EQ(it->bytes.find(head) == 0, c.size <= kCap) << c.entry << " " << c.size;
    }
}

// A folder not given and a folder that does not exist are treated alike: an empty list and no
// error.
TEST(CollectDiagnostics, NoFoldersGiveNothing) {
    EXPECT_TRUE(diag::collect_diagnostics(std::nullopt, std::nullopt).empty());
    TempDir t;
    EXPECT_TRUE(diag::collect_diagnostics(t / "missing", t / "missing-game").empty());
}

TEST(Destination, DesktopFromUserDirsElseHome) {
    Home h;
    // Checked before the loop, because the first case writes user-dirs.dirs and the file then
    // stays for the rest of the test.
    EXPECT_EQ(diag::desktop_dir(), std::nullopt);  // no user-dirs.dirs
    EXPECT_EQ(diag::export_destination(), h.t.path());
    struct Case {
        const char* file;
        std::optional<fs::path> want;
    };
    // $HOME is expanded when a slash or the end of the value follows it, so "$HOMEWORK" is not
    // read as the home folder plus "WORK". An absolute path is taken as it stands, blanks
    // included, and a relative one names no desktop.
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", h.t / "Schreibtisch"},
        {"# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"/srv/desk top\"\n", fs::path("/srv/desk top")},
        {"XDG_DESKTOP_DIR=\"relative/Desktop\"\n", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", h.t.path()},
        {"XDG_DESKTOP_DIR=\"$HOMEWORK\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // One Home serves the whole table, so desktop_dir has to read the file anew on each call;
        // a remembered answer would return the first case's Schreibtisch for the second.
        write_file(h.t / "config/user-dirs.dirs", c.file);
        EXPECT_EQ(diag::desktop_dir(), c.want) << c.file;
    }
}

TEST(ExportDiagnostics, UnwritableDestination) {
    Home h;
    write_file(h.data / "launcher.log", "x\n");
    write_file(h.t / "blocker", "a regular file");
    // The destination lies below a regular file, so creating it fails with ENOTDIR, which is error
    // 20 on Linux. This holds for root too, which a folder without write permission would not
    // stop.
    auto out = diag::export_diagnostics(h.t / "blocker/desk");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.path, std::nullopt);
    EXPECT_EQ(out.files, 0U);
    EXPECT_EQ(out.error, std::string("couldn't write the zip: Not a directory (os error 20)"));
    EXPECT_EQ(read_file(h.data / "launcher.log"), "x\n");  // nothing logged
}

TEST(ExportDiagnostics, OnlyTheGameConfigFile) {
    Home h;
    h.make_game();
    write_file(h.game / "Config.ini", "c");
    // Neither a launcher log nor the destination folder exists at this point; one game file is
    // enough for the export to succeed.
    auto out = diag::export_diagnostics(h.t / "dest");
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_EQ(out.files, 1U);
}

// Exports at the same moment into one folder (the player clicking again, each export clearing what cut-off ones
// left): each one's archive is written, none takes away the temporary file of another still being written.
TEST(ExportDiagnostics, ExportsAtOnceIntoOneFolderAllSucceed) {
    Home h;
    h.make_game();
    write_file(h.data / "wine.log", std::string(std::size_t{4} << 20, 'w'));  // long enough to be caught mid-write
    write_file(h.game / "Config.ini", "c");
    const fs::path dest = h.t / "Desktop";
    constexpr int kThreads = 3;
    constexpr int kRounds = 8;
    // Sized before the threads start and never resized after, so each thread appends to its own
    // inner vector without a lock. The results are read only once the threads have been joined.
    std::vector<std::vector<diag::DiagOut>> outs(kThreads);
    {
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it while the thread
            // runs. The references stay valid, since the threads are joined before outs and dest
            // go out of scope.
            threads.emplace_back([&, i] {
                for (int k = 0; k < kRounds; ++k) outs[i].push_back(diag::export_diagnostics(dest));
            });
        }
        for (auto& t : threads) t.join();
    }
    for (const auto& thread_outs : outs) {
        for (const diag::DiagOut& out : thread_outs) {
            EXPECT_TRUE(out.ok) << out.error.value_or("");
            EXPECT_EQ(out.error, std::nullopt);
        }
    }
    // Three threads with eight rounds make 24 exports, but names carry only whole seconds, so the
    // number of archives is not checked. What counts is that each remaining file is a finished
    // zip: a leftover temporary file fails the suffix test, and a damaged archive fails unzip.
    for (const auto& e : fs::directory_iterator(dest)) {
        const std::string name = e.path().filename().string();
        ASSERT_TRUE(name.ends_with(".zip")) << name;
        auto unzip = run_program({"unzip", "-tq", e.path().string()});
        EXPECT_EQ(unzip.status, 0) << name << ": " << unzip.out << unzip.err;
    }
}

// Every file of the tree, relative.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // Folders are listed as well as files, so a run that creates just an empty folder changes the
    // set.
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

TEST(ExportCommand, NothingToExportWritesNothing) {
    Home h;
    // Made before the snapshot, so that its own creation does not count as a change by the
    // command.
    fs::create_directories(h.t / "tmp");
    auto before = tree(h.t.path());
    auto r = run_program({testing_support::qv_invoke_path().string(), "export_diagnostics"}, h.child_env());
    // Having nothing to export is an answer and not a failure of the command: the status is 0 and
    // "ok" is false.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(util::Json::parse(r.out),
              util::Json::parse(R"j({"ok":false,"path":null,"files":0,"error":"nothing to export (no logs found)"})j"));
    // Byte for byte: the members in their order.
    EXPECT_EQ(r.out, "{\"ok\":false,\"path\":null,\"files\":0,\"error\":\"nothing to export (no logs found)\"}\n");
    EXPECT_EQ(tree(h.t.path()), before);
}

TEST(ExportCommand, ArchiveOnTheDesktopReadByStandardTools) {
    Home h;
    h.make_game();
    write_file(h.t / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    write_file(h.data / "launcher.log", "2024-01-01 00:00:00Z sync: start\n");
    write_file(h.data / "install.state", "{}");
    write_file(h.game / "Config.ini", "[Video]\nWidth=800\n");
    write_file(h.bb / "arena_link.ini", "[player]\r\n  Ticket = abcdefghij\r\nhost = 1.2.3.4\r\n");
    write_file(h.bb / "zz_quickmatch.creds", "username=bob\nticket=abcdefghij\n");
    write_file(h.bb / "zz_quickmatch.log", "sign-in with abcdefghij\n");

    auto r = run_program({testing_support::qv_invoke_path().string(), "export_diagnostics"}, h.child_env());
    ASSERT_EQ(r.status, 0) << r.err;
    auto answer = util::OJson::parse(r.out);
    ASSERT_EQ(answer["ok"], true) << r.out;
    EXPECT_EQ(answer.begin().key(), "ok");  // members in declaration order
    // Seven files are planted below the game and data folders and five are packed: the executable
    // and the creds file are left out, though the ticket in the latter is still used for blanking.
    EXPECT_EQ(answer["files"], 5);
    EXPECT_TRUE(answer["error"].is_null());
    const fs::path zip = answer["path"].get<std::string>();
    EXPECT_EQ(zip.parent_path(), h.t / "Schreibtisch");  // created: it did not exist
    const std::string file = zip.filename().string();
    // The time in the name is not known beforehand, so only the length and the fixed beginning are
    // compared. The length holds because each part of the stamp has a fixed width.
    ASSERT_EQ(file.size(), std::string("QuellmoorVantor-diagnostics-2024-03-05-07-08-09.zip").size()) << file;
    EXPECT_EQ(file.rfind("QuellmoorVantor-diagnostics-", 0), 0U) << file;

    // testzip returns None when each entry's checksum is right. Latin-1 maps any byte to one
    // character, so decoding cannot fail, and the entries are printed as a list, which keeps the
    // archive's order for the comparison below.
    static constexpr const char* kScript = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, z.read(i).decode("latin-1")] for i in z.infolist()]))
)";
    auto py = run_program({"python3", "-c", kScript, zip.string()});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(util::Json::parse(py.out), util::Json::parse(R"([
        ["launcher.log", "2024-01-01 00:00:00Z sync: start\n"],
        ["install.state", "{}"],
        ["Config.ini", "[Video]\nWidth=800\n"],
        ["arena_link.ini", "[player]\nticket = <redacted>\nhost = 1.2.3.4"],
        ["BuildingBlocks_zz_quickmatch.log", "sign-in with <redacted>\n"]])"));
    // The raw bytes are searched too, which also covers parts of the zip that the listing above
    // does not print, such as entry names' extra fields or a comment.
    EXPECT_EQ(read_file(zip).find("abcdefghij"), std::string::npos);

    auto unzip = run_program({"unzip", "-t", zip.string()});
    EXPECT_EQ(unzip.status, 0) << unzip.out;
    auto bsdtar = run_program({"bsdtar", "-tf", zip.string()});
    EXPECT_EQ(bsdtar.status, 0) << bsdtar.err;
    EXPECT_EQ(bsdtar.out,
              "launcher.log\ninstall.state\nConfig.ini\narena_link.ini\nBuildingBlocks_zz_quickmatch.log\n");

    // Logged after the write, so the archive's own copy of the log does not hold the line.
    const std::string log = read_file(h.data / "launcher.log");
    EXPECT_NE(log.find("export_diagnostics: 5 file(s) \u2192 \"" + zip.string() + "\"\n"), std::string::npos) << log;
}

// The archive reaches the disk before it takes its name, and its folder after, as every durable write does: a
// power cut right after the export shows neither an empty archive nor none at all.
TEST(ExportCommand, ArchiveIsFlushedBeforeItsRenameAndItsFolderAfter) {
    Home h;
    h.make_game();
    write_file(h.game / "Config.ini", "c");
    write_file(h.t / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    const fs::path log = h.t / "flushes.log";
    auto env = h.child_env();
    // The preload is set for the child alone, so flushes made by the test process itself stay out
    // of the log.
    env.insert({{"LD_PRELOAD", QV_RECORD_FSYNCS}, {"QV_FSYNC_LOG", log.string()}});
    auto r = run_program({testing_support::qv_invoke_path().string(), "export_diagnostics"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    auto answer = util::Json::parse(r.out);
    ASSERT_EQ(answer["ok"], true) << r.out;
    // Only the file name is taken from the answer, because it carries the time; the folder checked
    // is the one the test has configured.
    const fs::path zip = answer["path"].get<std::string>();
    (void)testing_support::expect_durable(testing_support::flush_log(log), h.t / "Desktop" / zip.filename(),
                                          "the archive");
}

// An export cut off before its archive took its name leaves the temporary file on the desktop; the next export
// clears every leftover of that name and nothing else: no finished archive, no other name, nothing at such a name
// that is not this user's regular file, and nothing a link there points to.
TEST(ExportCommand, ClearsWhatCutOffExportsLeft) {
    Home h;
    h.make_game();
    write_file(h.game / "Config.ini", "c");
    write_file(h.t / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    const fs::path desk = h.t / "Desktop";

    auto env = h.child_env();
    // The child is killed at its rename to a name ending in .zip, before the rename takes place,
    // so the temporary file has been written but the archive has no final name yet.
    env.insert({{"LD_PRELOAD", QV_KILL_AFTER_RENAMES},
                {"QV_KILL_AFTER_RENAMES", "1"},
                {"QV_KILL_AFTER_SUFFIX", ".zip"},
                {"QV_KILL_BEFORE_RENAME", "1"}});
    auto cut = run_program({testing_support::qv_invoke_path().string(), "export_diagnostics"}, env);
    // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    ASSERT_EQ(cut.status, 128 + SIGKILL) << cut.err;
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(desk)) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1U);
    const std::string cut_name = left[0].filename().string();
    ASSERT_TRUE(cut_name.starts_with("QuellmoorVantor-diagnostics-") && cut_name.ends_with(".zip.atomic.tmp"))
        << cut_name;

    const std::vector<std::string> older = {"QuellmoorVantor-diagnostics-2024-03-05-07-08-09.zip.atomic.tmp",
                                            "QuellmoorVantor-diagnostics-1999-12-31-23-59-59.zip.atomic.tmp"};
    for (const std::string& n : older) write_file(desk / n, "PK half an archive");
    // Apart from the finished archive, each name misses the pattern in some way: no seconds, a
    // letter for a digit, a digit too many, text after the suffix, the stamp with blank and
    // colons, lower-case letters, or another name altogether. A sweep that matched only the
    // beginning and the end would delete several of them.
    const std::vector<std::string> kept = {
        "QuellmoorVantor-diagnostics-2024-03-05-07-08-09.zip",
        "QuellmoorVantor-diagnostics-2024-03-05-07-08.zip.atomic.tmp",
        "QuellmoorVantor-diagnostics-2024-03-05-07-08-0x.zip.atomic.tmp",
        "QuellmoorVantor-diagnostics-2024-03-05-07-08-090.zip.atomic.tmp",
        "QuellmoorVantor-diagnostics-2024-03-05-07-08-09.zip.atomic.tmp.1",
        "QuellmoorVantor-diagnostics-2024-03-05 07:08:09.zip.atomic.tmp",
        "quellmoorvantor-diagnostics-2024-03-05-07-08-09.zip.atomic.tmp",
        "Config.ini.atomic.tmp",
        "notes.zip.atomic.tmp",
    };
    for (const std::string& n : kept) write_file(desk / n, "keep");
    const fs::path outside = h.t / "outside/mine.txt";
    write_file(outside, "mine");
    const fs::path link = desk / "QuellmoorVantor-diagnostics-2024-01-01-00-00-00.zip.atomic.tmp";
    fs::create_symlink(outside, link);
    const fs::path folder = desk / "QuellmoorVantor-diagnostics-2024-01-01-00-00-01.zip.atomic.tmp";
    write_file(folder / "inner", "inner");
    const fs::path foreign = desk / "QuellmoorVantor-diagnostics-2024-01-01-00-00-02.zip.atomic.tmp";
    write_file(foreign, "someone else's");
    // Giving a file to another user needs privileges. Without them the file still belongs to this
    // user and is an ordinary leftover, so its survival is only expected when the change
    // succeeded.
    const bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;

    auto r = run_program({testing_support::qv_invoke_path().string(), "export_diagnostics"}, h.child_env());
    ASSERT_EQ(r.status, 0) << r.err;
    auto answer = util::Json::parse(r.out);
    ASSERT_EQ(answer["ok"], true) << r.out;
    EXPECT_TRUE(fs::is_regular_file(answer["path"].get<std::string>()));

    // symlink_status looks at the name itself, whereas plain exists would follow a link and call a
    // dangling one absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(left[0]))) << left[0];
    for (const std::string& n : older) EXPECT_FALSE(fs::exists(desk / n)) << n;
    for (const std::string& n : kept) EXPECT_EQ(read_file(desk / n), "keep") << n;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(outside), "mine");
    EXPECT_EQ(read_file(folder / "inner"), "inner");
    if (can_chown) {
        EXPECT_EQ(read_file(foreign), "someone else's");
    }
}

// The names of a ZIP archive's entries, as bsdtar lists them.
std::vector<std::string> zip_names(const fs::path& zip) {
    auto r = run_program({"bsdtar", "-tf", zip.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    // Each pass takes the text up to the next LF and starts again after it: "a\nb\n" gives "a" and
    // "b", then the search from 4 finds nothing and the loop ends. Text after the last LF would be
    // dropped.
    for (std::size_t start = 0, lf = 0; (lf = r.out.find('\n', start)) != std::string::npos; start = lf + 1) {
        out.push_back(r.out.substr(start, lf - start));
    }
    return out;
}

// A link (to a file outside, or to a system file) or a FIFO at any collected name: the export finishes at once,
// packs every other file, holds nothing of the link's target, and leaves the planted entry and its target alone.
TEST(ExportCommand, PlantedLinksAndFifosAreLeftOut) {
    struct Slot {
        const char* file;   // below the home folder
        const char* entry;  // name in the archive; empty for the creds file, which is never packed
        const char* good;   // its content when it is an ordinary file
    };
    // The rows stand in the archive's own order, so the expected list built from them can be
    // compared directly with the zip's listing. A new row has to go where the export packs it.
    const Slot slots[] = {
        {"data/QuellmoorVantor/launcher.log", "launcher.log", "2024-01-01 00:00:00Z sync: start\n"},
        {"data/QuellmoorVantor/wine.log", "wine.log", "wine says hello\n"},
        {"data/QuellmoorVantor/verify.report", "verify.report", "{}"},
        {"data/QuellmoorVantor/install.state", "install.state", "{}"},
        {"data/QuellmoorVantor/account.state", "account.state", "bob"},
        {"data/QuellmoorVantor/wineprefix.path", "wineprefix.path", "/prefix"},
        {"data/QuellmoorVantor/game/Config.ini", "Config.ini", "[Video]\nWidth=800\n"},
        {"data/QuellmoorVantor/game/BuildingBlocks/arena_link.ini", "arena_link.ini", "[server]\nhost = 1.2.3.4"},
        {"data/QuellmoorVantor/game/BuildingBlocks/arena_link.log", "arena_link.log", "connected\n"},
        {"data/QuellmoorVantor/game/zz_quickmatch.log.1", "zz_quickmatch.log.1", "older run\n"},
        {"data/QuellmoorVantor/game/BuildingBlocks/zz_quickmatch.log", "BuildingBlocks_zz_quickmatch.log",
         "this run\n"},
        {"data/QuellmoorVantor/game/BuildingBlocks/zz_quickmatch.creds", "", "username=bob\n"},
    };
    enum class Kind { LinkOutside, LinkSystem, Fifo };
    auto kind_text = [](Kind k) {
        switch (k) {
            case Kind::LinkOutside:
                return " linked outside";
            case Kind::LinkSystem:
                return " linked to a system file";
            case Kind::Fifo:
                return " as a FIFO";
        }
        return "";
    };
    // Carries a ticket line besides the marker, so a link at the creds file or the hook's
    // configuration leads to text that looks like a real one.
    const std::string marker = "OUTSIDE-MARKER-91c4 ticket=OUTSIDE-TICKET-1234\n";
    const std::string system_file = "/etc/passwd";
    const std::string system_text = read_file(system_file).substr(0, 12);
    for (Kind kind : {Kind::LinkOutside, Kind::LinkSystem, Kind::Fifo}) {
        for (const Slot& planted : slots) {
            const std::string what = std::string(planted.file) + kind_text(kind);
            Home h;
            const fs::path outside = h.t / "outside/secret.txt";
            write_file(outside, marker);
            std::vector<std::string> want;
            for (const Slot& s : slots) {
                // Compares addresses, which works because both references point into the same
                // array. The planted slot gets no ordinary file and is missing from the expected
                // list; with the creds file planted, the other eleven entries are all expected.
                if (&s == &planted) continue;
                write_file(h.t / s.file, s.good);
                if (*s.entry != 0) want.emplace_back(s.entry);
            }
            h.make_game();
            const fs::path at = h.t / planted.file;
            fs::create_directories(at.parent_path());
            if (kind == Kind::Fifo) {
                // Opening a FIFO for reading normally blocks until a writer appears, and none ever
                // does here. An export that opened it that way would hang until the time limit.
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << what;
            } else {
                fs::create_symlink(kind == Kind::LinkSystem ? fs::path(system_file) : outside, at);
            }

            const auto start = std::chrono::steady_clock::now();
            // Bounded: a hang is killed and fails the case instead of stalling the run.
            auto r = run_program({testing_support::qv_invoke_path().string(), "export_diagnostics"}, h.child_env(), 30);
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_LT(took, std::chrono::seconds(10)) << what;
            auto answer = util::Json::parse(r.out);
            ASSERT_EQ(answer["ok"], true) << what << ": " << r.out;
            EXPECT_EQ(answer["files"], want.size()) << what;
            const fs::path zip = answer["path"].get<std::string>();
            EXPECT_EQ(zip_names(zip), want) << what;
            const std::string bytes = read_file(zip);
            EXPECT_EQ(bytes.find("OUTSIDE-MARKER"), std::string::npos) << what;
            EXPECT_EQ(bytes.find(system_text), std::string::npos) << what;

            // Nothing lost or changed: the planted entry is still there, its target untouched.
            const auto st = fs::symlink_status(at);
            // The status was taken without following links, so it describes the planted entry; a
            // link replaced by a copy of its target would fail here.
            EXPECT_TRUE(kind == Kind::Fifo ? fs::is_fifo(st) : fs::is_symlink(st)) << what;
            EXPECT_EQ(read_file(outside), marker) << what;
            for (const Slot& s : slots) {
                // launcher.log is passed over because the export appends its own line to it after
                // writing the archive, so it no longer equals the planted text.
                if (&s == &planted || std::string_view(s.file).find("launcher.log") != std::string_view::npos) continue;
                EXPECT_EQ(read_file(h.t / s.file), s.good) << what << ": " << s.file;
            }
        }
    }
}

// Two launchers export into one folder: the other one's export, sweeping the folder for leftovers of cut-off
// exports while this one's archive is still being written, leaves it alone.
TEST(ExportCommand, AnotherLaunchersExportLeavesTheArchiveBeingWritten) {
    Home h;
    h.make_game();
    write_file(h.game / "Config.ini", "c");
    write_file(h.t / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    const fs::path desk = h.t / "Desktop";
    fs::create_directories(desk);
    testing_support::RunResult other;
    // Runs the second export as a child process while this one stands right before its rename, the
    // moment when its complete temporary file lies in the shared folder under a name the sweep
    // looks for.
    testing_support::before_rename(".zip.atomic.tmp", [&] {
        other = run_program({testing_support::qv_invoke_path().string(), "export_diagnostics"}, h.child_env(), 30);
    });
    diag::DiagOut out = diag::export_diagnostics(desk);
    // A step still pending means the hook did not run, and then "other" holds no result of a real
    // export.
    EXPECT_FALSE(testing_support::step_pending()) << "the archive never reached its rename";
    // Has to come before the ASSERT below, which leaves the test on failure and would let a
    // pending step fire in a later test.
    testing_support::clear_steps();
    EXPECT_EQ(other.status, 0) << other.err;
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    const fs::path zip = out.path.value_or("");
    auto unzip = run_program({"unzip", "-tq", zip.string()});
    EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
    // The other export, in the same second, waited its turn and then gave up, or, in the next, wrote its own.
    auto answer = util::Json::parse(other.out);
    if (answer["ok"] == true) {
        EXPECT_NE(answer["path"].get<std::string>(), zip.string());
    }
    for (const auto& e : fs::directory_iterator(desk)) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
}

// A user-dirs.dirs replaced by a FIFO, a link or a huge file names no desktop, at once.
TEST(Destination, HostileUserDirsNamesNoDesktop) {
    for (const testing_support::HostileCase& c : testing_support::kHostileCases) {
        Home h;
        // The planted text names a valid absolute desktop, so a reader that followed the link
        // would return /srv/desk and turn the result into 1.
        testing_support::plant_hostile(c.kind, h.t / "config/user-dirs.dirs", h.t / "outside/dirs",
                                       "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
        auto got = testing_support::run_bounded(std::chrono::seconds(20), [&] { return diag::desktop_dir() ? 1 : 0; });
        // An empty result means the call did not return in time. The loop goes on with the next
        // kind, and must not reach the dereference below with nothing in it.
        if (!got) {
            ADD_FAILURE() << c.what << ": the read did not return";
            continue;
        }
        EXPECT_EQ(*got, 0) << c.what;
    }
}

}  // namespace
