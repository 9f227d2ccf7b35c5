// The hook files byte for byte: arena_link.ini and its line editor, quick-match key sets, creds,
// loading and gamepad files, the server address rule, and the rights of the files holding a ticket.
#include "game_config/hook_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/bounded.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using game_config::Settings;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A resolver that answers from a table and records what it was asked.
struct FakeResolver {
    // A name missing here resolves to an empty list, which is how a failed lookup looks to the
    // code under test.
    std::map<std::string, std::vector<std::string>> answers;
    std::vector<std::string> asked;
    // The returned function holds a pointer to this object, so the object must stay in place and
    // outlive it. Each call is recorded as "name:port" before the table is searched, so failed
    // lookups are in the record too.
    game_config::Resolver port() {
        return [this](const std::string& name, std::uint16_t p) {
            asked.push_back(name + ":" + std::to_string(p));
            auto it = answers.find(name);
            return it == answers.end() ? std::vector<std::string>{} : it->second;
        };
    }
};

// For writes that must not resolve anything, because the host is empty, an address literal or
// refused beforehand. A lookup fails the test but still returns an empty list, so the write runs
// on to its end.
game_config::Resolver no_lookup() {
    return [](const std::string& name, std::uint16_t) -> std::vector<std::string> {
        ADD_FAILURE() << "unexpected lookup of " << name;
        return {};
    };
}

fs::path arena(const TempDir& d) { return d / "BuildingBlocks" / "arena_link.ini"; }

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    // If stat fails, the zeroed struct gives 0, which cannot pass for 0600.
    return st.st_mode & 07777;
}

TEST(ArenaLink, FreshFileWithAndWithoutTicket) {
    TempDir d;
    Settings s;
    // nullopt means no ticket was given, so no [player] section is written. Default settings
    // supply the empty host, the empty room and the queue of 4.
    ASSERT_TRUE(game_config::write_arena(d.path(), s, std::nullopt, no_lookup()));
    EXPECT_EQ(read_file(arena(d)), "[server]\nhost = \n\n[room]\ncode = \nqueue = 4\n");
    EXPECT_EQ(mode_of(arena(d)), 0600U);

    TempDir d2;
    ASSERT_TRUE(game_config::write_arena(d2.path(), s, std::string("TICKET-1"), no_lookup()));
    // The new [player] section follows the last line directly, without the blank line that
    // separates [server] from [room].
    EXPECT_EQ(read_file(arena(d2)), "[server]\nhost = \n\n[room]\ncode = \nqueue = 4\n[player]\nticket = TICKET-1\n");
    EXPECT_EQ(mode_of(arena(d2)), 0600U);

    // An existing file with wide rights is replaced by a private one.
    TempDir d3;
    write_file(arena(d3), "[player]\nticket = old\n");
    ::chmod(arena(d3).c_str(), 0644);
    // The rights must come from the writer and not be carried over from the old file, since the
    // file now holds a ticket.
    ASSERT_TRUE(game_config::write_arena(d3.path(), s, std::string("new"), no_lookup()));
    EXPECT_EQ(mode_of(arena(d3)), 0600U);
}

TEST(ArenaLink, ServerAddress) {
    FakeResolver r;
    r.answers["dual.test"] = {"2001:db8::5", "192.0.2.9", "192.0.2.10"};
    r.answers["six.test"] = {"2001:db8::6", "2001:db8::7"};
    struct Case {
        const char* host;
        const char* written;
    };
    // Surrounding blanks are trimmed before anything else, and a name without an answer is written
    // as it is. "dual.test:8080" is not split at the colon: the whole text is looked up, finds
    // nothing and stays unchanged.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"  192.0.2.1  ", "192.0.2.1"},
        {"2001:db8::1", "2001:db8::1"},
        {"dual.test", "192.0.2.9"},
        {" six.test ", "2001:db8::6"},
        {"unknown.test", "unknown.test"},
        {"dual.test:8080", "dual.test:8080"},
    };
    for (const auto& c : cases) EXPECT_EQ(game_config::server_address(c.host, r.port()), c.written) << c.host;
    // Literals are never looked up; names are asked with port 80.
    EXPECT_EQ(r.asked,
              (std::vector<std::string>{"dual.test:80", "six.test:80", "unknown.test:80", "dual.test:8080:80"}));
}

TEST(ArenaLink, SystemResolverAnswersLocalhost) {
    auto addrs = game_config::system_resolve("localhost", 80);
    // Whether localhost resolves depends on the machine, so an empty answer skips the test instead
    // of failing it.
    if (addrs.empty()) GTEST_SKIP() << "no resolver for localhost here";
    EXPECT_EQ(game_config::server_address("localhost", game_config::system_resolve), "127.0.0.1");
    // The .invalid domain is reserved and never resolves, so a failed lookup must come back as an
    // empty list.
    EXPECT_TRUE(game_config::system_resolve("name.invalid", 80).empty());
}

TEST(ArenaLink, ExistingFileKeepsItsOtherLines) {
    TempDir d;
    write_file(arena(d),
               "; hook settings\r\n[Server]\r\nHost=old\r\nport = 7\r\n\r\n[room]\r\ncode = x\r\nqueue = 2\r\nlast");
    Settings s;
    s.host = "192.0.2.4";
    // Unlike the host, the room keeps its blanks: the result "code =  R " has one blank from the
    // separator and one from the value.
    s.room = " R ";
    s.queue = 8;
    ASSERT_TRUE(game_config::write_arena(d.path(), s, std::nullopt, no_lookup()));
    EXPECT_EQ(read_file(arena(d)),
              "; hook settings\n[Server]\nhost = 192.0.2.4\nport = 7\n\n[room]\ncode =  R \nqueue = 8\nlast\n");
}

TEST(ArenaLink, TicketAndQueuePlacement) {
    TempDir d;
    write_file(arena(d), "[server]\nhost = a\n\n[room]\ncode = c\n\n[other]\nk = v\n[player]\nticket = keep\n");
    Settings s;
    s.host = "192.0.2.1";
    s.room = "c";
    ASSERT_TRUE(game_config::write_arena(d.path(), s, std::nullopt, no_lookup()));
    // queue goes after the last non-empty line of the room section; save leaves the ticket alone.
    EXPECT_EQ(read_file(arena(d)),
              "[server]\nhost = 192.0.2.1\n\n[room]\ncode = c\nqueue = 4\n\n[other]\nk = v\n[player]\nticket = keep\n");
    // An empty ticket is not the same as none: nullopt keeps the stored line, while an empty
    // string overwrites its value with nothing.
    ASSERT_TRUE(game_config::write_arena(d.path(), s, std::string(""), no_lookup()));
    EXPECT_NE(read_file(arena(d)).find("[player]\nticket = \n"), std::string::npos);
}

TEST(ArenaLink, LineEditor) {
    struct Case {
        const char* name;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    // If the key occurs in any block of the section, each such line is rewritten and nothing is
    // added. Otherwise one line goes into the section's last block, after its last non-empty line,
    // or a new section is appended at the end. In the first row "code=2" stays because it belongs
    // to [x].
    const Case cases[] = {
        {"every block of the section",
         {"[room]", "CODE=1", "[x]", "code=2", "[ROOM]", " code = 3"},
         {"[room]", "code = v", "[x]", "code=2", "[ROOM]", "code = v"}},
        {"empty block: right after its header", {"[room]", "", "[x]"}, {"[room]", "code = v", "", "[x]"}},
        {"after the last block's last non-empty line",
         {"[room]", "a=1", "[x]", "[room]", "b=2", "", ""},
         {"[room]", "a=1", "[x]", "[room]", "b=2", "code = v", "", ""}},
        {"blanks inside the brackets are another section",
         {"[ room ]", "code=1"},
         {"[ room ]", "code=1", "[room]", "code = v"}},
        {"a key before any header is ignored", {"code=1"}, {"code=1", "[room]", "code = v"}},
        {"no section at all", {}, {"[room]", "code = v"}},
    };
    for (const auto& c : cases) {
        // ini_set edits the lines in place, so it works on a copy of the constant case.
        auto lines = c.in;
        game_config::ini_set(lines, "room", "code", "v");
        EXPECT_EQ(lines, c.out) << c.name;
    }
}

TEST(ArenaLink, RefusedValuesWriteNothing) {
    TempDir d;
    write_file(arena(d), "[room]\ncode = a\n");
    Settings s;
    // Written out, this value would end the code line and start a [player] section of its own, so
    // it is refused rather than escaped.
    s.room = "a\r\n[player]";
    auto st = game_config::write_arena(d.path(), s, std::nullopt, no_lookup());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "invalid room: line breaks and NUL characters are not allowed");
    s.room = "ok";
    st = game_config::write_arena(d.path(), s, std::string("t\nx"), no_lookup());
    EXPECT_EQ(st.error(), "invalid ticket: line breaks and NUL characters are not allowed");
    // The explicit length keeps the NUL, at which a plain literal would end. As this host is no
    // address literal, no_lookup also shows that the check comes before any lookup.
    s.host = std::string("h\0x", 3);
    st = game_config::write_arena(d.path(), s, std::nullopt, no_lookup());
    EXPECT_EQ(st.error(), "invalid host: line breaks and NUL characters are not allowed");
    // Three refusals later the file still has its first content: values are checked before
    // anything is written.
    EXPECT_EQ(read_file(arena(d)), "[room]\ncode = a\n");
}

TEST(ArenaLink, WriteFailure) {
    TempDir d;
    write_file(d / "BuildingBlocks" / "arena_link.ini.atomic.tmp" / "x", "");  // a non-empty folder in the way
    auto st = game_config::write_arena(d.path(), Settings{}, std::nullopt, no_lookup());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("write arena_link.ini: ")) << st.error();
}

TEST(Quickmatch, KeySets) {
    // With the first or second argument false, one key is left. With both true there are 15, and
    // the third adds data_message, connect_gap_ms and close_on_end to make 18.
    EXPECT_EQ(game_config::quickmatch_keys(false, true, true).size(), 1U);
    EXPECT_EQ(game_config::quickmatch_keys(true, false, true).size(), 1U);
    EXPECT_EQ(game_config::quickmatch_keys(true, true, false).size(), 15U);
    EXPECT_EQ(game_config::quickmatch_keys(true, true, true).size(), 18U);

    TempDir d;
    fs::path qm = d / "BuildingBlocks" / "zz_quickmatch.ini";
    game_config::write_quickmatch(d.path(), true, true, true);
    EXPECT_FALSE(fs::exists(qm));  // never created

    // Only a real key line may change: both comment lines name a known key and must survive, while
    // the indented "  Enabled=1" is rewritten without its blanks.
    write_file(qm, "# Enabled = 1 here is a comment\r\n[main]\r\n  Enabled=1\r\n; orchestrate = 0\r\n");
    game_config::write_quickmatch(d.path(), false, false, false);
    EXPECT_EQ(read_file(qm), "# Enabled = 1 here is a comment\n[main]\nenabled = 0\n; orchestrate = 0\n");

    // Keys already present are changed where they stand, and the missing ones are appended in the
    // order of the key set. Here the first two lines change and sixteen are added.
    write_file(qm, "[main]\nEnabled=1\nlocal_login = 0\n");
    game_config::write_quickmatch(d.path(), true, true, true);
    EXPECT_EQ(read_file(qm),
              "[main]\nenabled = 1\nlocal_login = 1\nlogin_activate = \nlogin_submit = \nlogin_seq = \ntype_login = 1\n"
              "submit_obj = btn_t_l_log_1\nchar_seq = \nqueue_after_login = 1\ndata_message = msg_get_highest_nation\n"
              "connect_gap_ms = 1200\nlogin_done_msg = msg_Load_Player_Data\nset_nation = 0\nset_custom = \n"
              "set_online = 0\norchestrate = 1\nclose_on_end = 1\nlogin_gap_ms = 650\n");

    // No section header is needed or added. With the third argument false, queue_after_login and
    // orchestrate are still written, as 0.
    write_file(qm, "enabled = 1\n");
    game_config::write_quickmatch(d.path(), true, true, false);
    EXPECT_EQ(read_file(qm),
              "enabled = 1\nlocal_login = 1\nlogin_activate = \nlogin_submit = \nlogin_seq = \ntype_login = 1\n"
              "submit_obj = btn_t_l_log_1\nchar_seq = \nqueue_after_login = 0\n"
              "login_done_msg = msg_Load_Player_Data\nset_nation = 0\nset_custom = \n"
              "set_online = 0\norchestrate = 0\nlogin_gap_ms = 650\n");
}

TEST(CredsAndLoading, ExactFormsAndRefusals) {
    TempDir d;
    fs::path creds = d / "BuildingBlocks" / "zz_quickmatch.creds";
    ASSERT_TRUE(game_config::write_game_creds(d.path(), "ana", "tk-1"));
    EXPECT_EQ(read_file(creds), "username=ana\nticket=tk-1\n");
    EXPECT_EQ(mode_of(creds), 0600U);
    // An empty ticket or user name counts as success without a write, so the pair stored earlier
    // stays whole instead of being half replaced.
    ASSERT_TRUE(game_config::write_game_creds(d.path(), "ana", ""));  // empty ticket: untouched
    ASSERT_TRUE(game_config::write_game_creds(d.path(), "", "tk-2"));
    EXPECT_EQ(read_file(creds), "username=ana\nticket=tk-1\n");
    // The file has one key per line, so this name would add a second ticket line ahead of the real
    // one.
    auto st = game_config::write_game_creds(d.path(), "ana\nticket=forged", "tk-3");
    EXPECT_EQ(st.error(), "invalid username: line breaks and NUL characters are not allowed");
    EXPECT_EQ(read_file(creds), "username=ana\nticket=tk-1\n");
    game_config::clear_game_creds(d.path());
    EXPECT_FALSE(fs::exists(creds));
    game_config::clear_game_creds(d.path());  // already gone: fine

    fs::path ini = d / "BuildingBlocks" / "zz_loading.ini";
    fs::path bmp = d / "BuildingBlocks" / "zz_loading.bmp";
    ASSERT_TRUE(game_config::write_loading(d.path(), "fire", "Ana", "Vantor", "Ana, Bo", "R1"));
    EXPECT_EQ(read_file(ini), "element=fire\nname=Ana\nnation=Vantor\nparty=Ana, Bo\nroom=R1\n");
    // A lone carriage return counts as a line break too. The refusal comes before the write, so
    // the values of the previous call remain, room R1 included.
    st = game_config::write_loading(d.path(), "fire", "Ana", "Vantor", "x\ry", "R2");
    EXPECT_EQ(st.error(), "invalid party: line breaks and NUL characters are not allowed");
    EXPECT_EQ(read_file(ini), "element=fire\nname=Ana\nnation=Vantor\nparty=Ana, Bo\nroom=R1\n");
    // The picture is planted by hand to show that clear_loading removes it together with the ini
    // file.
    write_file(bmp, "BM");
    game_config::clear_loading(d.path());
    EXPECT_FALSE(fs::exists(ini));
    EXPECT_FALSE(fs::exists(bmp));
}

TEST(CredsAndLoading, PlayValuesAreCheckedUpFront) {
    Settings s;
    EXPECT_TRUE(game_config::check_play_values(s, "ana", "tk", "fire", "Ana, Bo"));
    struct Case {
        const char* field;
        std::string username, ticket, element, party, room;
    };
    // Each row spoils exactly one value, so the field named in the error can only come from that
    // value. The room travels inside the settings and is set anew for each row, which keeps a bad
    // one from leaking into the next.
    const Case cases[] = {
        {"username", "a\nb", "t", "e", "p", ""}, {"ticket", "a", std::string("t\0", 2), "e", "p", ""},
        {"element", "a", "t", "e\r", "p", ""},   {"party", "a", "t", "e", "\np", ""},
        {"room", "a", "t", "e", "p", "r\n"},
    };
    for (const auto& c : cases) {
        s.room = c.room;
        auto st = game_config::check_play_values(s, c.username, c.ticket, c.element, c.party);
        EXPECT_EQ(st.error(), "invalid " + std::string(c.field) + ": line breaks and NUL characters are not allowed");
    }
}

TEST(Gamepad, Forms) {
    struct Case {
        const char* name;
        // nullopt stands for a file that does not exist and an empty string for one without
        // content; both lead to a fresh two-line text.
        std::optional<std::string> in;
        bool on;
        const char* out;
    };
    // Matching is stricter than in ini_set: only "enabled=" without blanks, inside [gamepad], is
    // recognised, and only its first occurrence changes. If none is found, a new header and key go
    // on top of the old text, even when that leaves two [gamepad] sections, as with "enabled = 0".
    const Case cases[] = {
        {"absent", std::nullopt, true, "[gamepad]\nenabled=1\n"},
        {"empty file", std::string(""), false, "[gamepad]\nenabled=0\n"},
        {"header case kept", std::string("[GamePad]\r\nenabled=0\r\nother=1"), true, "[GamePad]\nenabled=1\nother=1\n"},
        {"only the first in the section", std::string("[gamepad]\nenabled=0\nenabled=0\n"), true,
         "[gamepad]\nenabled=1\nenabled=0\n"},
        {"enabled in another section", std::string("[x]\nenabled=0\n"), true, "[gamepad]\nenabled=1\n[x]\nenabled=0\n"},
        {"blanks around = not recognised", std::string("[gamepad]\nenabled = 0\n"), true,
         "[gamepad]\nenabled=1\n[gamepad]\nenabled = 0\n"},
        {"section closed by the next header", std::string("[gamepad]\n[y]\nenabled=0\n"), false,
         "[gamepad]\nenabled=0\n[gamepad]\n[y]\nenabled=0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(game_config::gamepad_text(c.in, c.on), c.out) << c.name;

    TempDir d;
    game_config::write_gamepad_ini(d.path(), true);  // no BuildingBlocks: not created
    EXPECT_FALSE(fs::exists(d / "BuildingBlocks"));
    write_file(d / "BuildingBlocks" / "zz_gamepad.ini", "\xff\n");  // not text: written fresh
    game_config::write_gamepad_ini(d.path(), false);
    EXPECT_EQ(read_file(d / "BuildingBlocks" / "zz_gamepad.ini"), "[gamepad]\nenabled=0\n");
}

// A hook file that is there but cannot be read (a FIFO, a link, a huge file, a folder) is never replaced by a
// fresh one on the strength of that failed read: arena_link.ini refuses the write with a clear error, the quick-match
// and gamepad files are left as they are and the log says why. Nothing waits on a FIFO.
TEST(HookFiles, UnreadableFilesAreLeftAsTheyAre) {
    struct File {
        const char* name;
        const char* text;
        // arena_link.ini has none because write_arena returns its error, whereas the other two
        // writers return nothing and can report only through the log.
        const char* log_op;  // none: the error is answered instead
    };
    const File files[] = {
        {"arena_link.ini", "[server]\nhost = 10.0.0.1\n[player]\nticket = keep\n", nullptr},
        {"zz_quickmatch.ini", "enabled = 0\nlogin_gap_ms = 900\n", "quickmatch"},
        {"zz_gamepad.ini", "[gamepad]\nenabled=0\n", "gamepad"},
    };
    for (const File& f : files) {
        for (const testing_support::HostileCase& c : testing_support::kHostileCases) {
            const std::string what = std::string(f.name) + " as " + c.what;
            TempDir d;
            testing_support::EnvGuard env;
            // The launcher log is looked for below this folder further down. With a new folder for
            // each case, a matching line cannot stem from an earlier one.
            env.set("LOCALAPPDATA", (d / "data").string());
            const fs::path at = d / "BuildingBlocks" / f.name;
            const fs::path outside = d / "outside.txt";
            write_file(outside, f.text);
            testing_support::plant_hostile(c.kind, at, outside, f.text);
            // Taken after planting and before the write, so the comparison below sees a replaced
            // entry even if its text is the same.
            const std::string before = testing_support::describe_entry(at);
            // Opening a FIFO can block for good, so the write runs under a time limit, and an
            // empty result means it did not return in time.
            auto got = testing_support::run_bounded(std::chrono::seconds(20), [&] {
                const std::string name = f.name;
                if (name == "arena_link.ini") {
                    auto st = game_config::write_arena(d.path(), Settings{}, std::string("t"), no_lookup());
                    // && binds tighter than the conditional, so 0 needs both a refusal and the
                    // exact reader's error; a successful write gives 1.
                    return !st && st.error() == "read arena_link.ini: " + std::string(c.error) ? 0 : 1;
                }
                // These writers return nothing, so 0 here only says that they came back. The entry
                // and log checks below carry the proof.
                if (name == "zz_quickmatch.ini") {
                    game_config::write_quickmatch(d.path(), true, true, true);
                } else {
                    game_config::write_gamepad_ini(d.path(), true);
                }
                return 0;
            });
            if (!got) {
                ADD_FAILURE() << what << ": the write did not return";
                continue;
            }
            EXPECT_EQ(*got, 0) << what << ": not refused with the reader's error";
            EXPECT_EQ(testing_support::describe_entry(at), before) << what;
            // The second file catches a write that went through a link: the link itself would look
            // unchanged while its target had new content.
            EXPECT_EQ(read_file(outside), f.text) << what;
            if (f.log_op != nullptr) {
                const fs::path log_path = d / "data/QuellmoorVantor/launcher.log";
                // A missing log reads as empty text, so the search below fails with its own
                // message instead of on a file that is not there.
                const std::string log = fs::exists(log_path) ? read_file(log_path) : "";
                const std::string logged = std::string(f.log_op) + ": file not read, left as it is path=\"" +
                                           at.string() + "\" error=" + c.error;
                EXPECT_NE(log.find(logged), std::string::npos) << what << ": " << log;
            }
        }
    }
}

}  // namespace
