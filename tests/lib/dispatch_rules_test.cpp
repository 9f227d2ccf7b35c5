// The dispatcher through the real command table: names, argument readers, answers and job failures.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/recording_handle.hpp"
#include "lib/registry.hpp"

namespace {

using lib::Answer;
using lib::Command;
using lib::Run;

// Runs the main loop until every reply arrived, bounded in time.
class Waiter {
public:
    // A null context selects the default main context, the same one that `g_timeout_add_seconds`
    // attaches to, so the timer in `wait` fires inside this loop.
    Waiter() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    // Not copyable, because the replies handed out capture `this` and the destructor gives back a
    // single loop reference.
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { g_main_loop_unref(loop_); }

    // Hands out one reply and counts it as expected at once, so take each reply before calling
    // `wait`. The slot is captured by reference and must outlive the reply. A reply has to be
    // called once: a second call would push `got_` past `expected_`. The counters have no lock, so
    // replies must run on the thread that waits.
    lib::Reply reply_into(Answer& slot) {
        ++expected_;
        return [this, &slot](Answer a) {
            slot = std::move(a);
            // With two replies handed out, the first arrival makes `got_` 1 and the loop goes on;
            // the second makes it 2 and ends the loop.
            if (++got_ == expected_) g_main_loop_quit(loop_);
        };
    }
    // True when all replies came in within the time.
    bool wait(int seconds = 30) {
        // Replies of sync commands arrive before the loop starts. GLib does not remember a quit
        // made before `g_main_loop_run`, so without this check the loop would run until the timer
        // ends it.
        if (got_ == expected_) return true;
        guint t = g_timeout_add_seconds(
            seconds,
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                // One shot: the source removes itself after it has stopped the loop.
                return G_SOURCE_REMOVE;
            },
            loop_);
        g_main_loop_run(loop_);
        // A timer that has fired is already gone, and removing it again would make GLib complain.
        // One still pending must go, since it holds a pointer to a loop that the destructor
        // releases.
        if (got_ == expected_) g_source_remove(t);
        return got_ == expected_;
    }

private:
    // Owned reference, released in the destructor.
    GMainLoop* loop_;
    // Replies handed out by `reply_into`.
    int expected_ = 0;
    // Replies that have been called.
    int got_ = 0;
};

// Runs a row directly, without looking up its name, so tests can pass rows they built themselves.
// The handle, waiter and slot are locals, which is why it waits before returning. After a timeout
// the test is marked failed and the default-constructed answer is returned.
Answer run_row(const Command& row, const util::Json& args) {
    app::RecordingHandle handle;
    Waiter w;
    Answer a;
    lib::dispatch_command(row, args, handle, w.reply_into(a));
    EXPECT_TRUE(w.wait()) << row.name << " never answered";
    return a;
}

// Same as `run_row`, but goes through the name lookup, so an unknown name gets its answer here
// too.
Answer run_named(const std::string& name, const util::Json& args) {
    app::RecordingHandle handle;
    Waiter w;
    Answer a;
    lib::dispatch(name, args, handle, w.reply_into(a));
    EXPECT_TRUE(w.wait()) << name << " never answered";
    return a;
}

// Only reads the arguments of a real row: the body is bound but never run.
util::Status bind_only(const std::string& name, const util::Json& args) {
    // A misspelt name in a test case comes back as a failed status instead of a null dereference.
    const Command* c = lib::find_command(name);
    if (c == nullptr) return util::fail("no row " + name);
    app::RecordingHandle handle;
    // `bind` reads the arguments and yields a callable, which is dropped here uncalled. It is
    // declared after the handle and therefore destroyed before it.
    auto b = c->bind(args, handle);
    if (!b) return util::fail(b.error());
    return util::ok();
}

// Short names for the "key:type" strings of the table test. The switch has no default, so a
// compiler that warns about unhandled enumerators points here when a type is added.
const char* type_name(lib::ArgType t) {
    switch (t) {
        case lib::ArgType::Text:
            return "text";
        case lib::ArgType::Flag:
            return "flag";
        case lib::ArgType::Number:
            return "number";
        case lib::ArgType::Count:
            return "count";
        case lib::ArgType::OptText:
            return "opt";
        case lib::ArgType::Settings:
            return "settings";
        case lib::ArgType::Value:
            return "value";
    }
    // Reached only by a value outside the cases above; the "?" then fails the comparison in the
    // table test.
    return "?";
}

// Compares the table with the expected one in both directions. The bool is true for `Run::Sync`
// alone, so false covers both `Async` and `InOrder`. The argument string keeps the table's order,
// because that order decides which bad argument is reported first. A new command needs an entry
// here and a new row count, and, if it is not sync, a new count in the job failure test as well.
TEST(CommandTable, SeventyTwoRowsWithTheirKeysTypesAndRunKinds) {
    // name -> (sync?, "key:type ...")
    const std::map<std::string, std::pair<bool, std::string>> want = {
        {"load", {true, ""}},
        {"menu_init", {true, ""}},
        {"save", {true, "settings:settings"}},
        {"open_url", {true, "url:text"}},
        {"restart", {true, ""}},
        {"locate", {false, ""}},
        {"set_textures", {false, "hd:flag"}},
        {"sync", {false, "host:text"}},
        {"check_updates", {false, "host:text"}},
        {"prepare_clone", {false, ""}},
        {"reset_local_state", {true, ""}},
        {"uninstall_game_data", {false, ""}},
        {"verify_install", {false, "host:text full:flag"}},
        {"repair_required", {false, ""}},
        {"save_loading_image", {true, "data:text"}},
        {"play", {false, "settings:settings windowed:flag username:opt ticket:opt element:opt party:opt"}},
        {"status", {false, "host:text"}},
        {"gw_login", {false, "host:text username:text password:text"}},
        {"gw_ticket", {false, "host:text username:text password:text"}},
        {"gw_ticket_session", {false, "host:text token:text"}},
        {"session_login", {false, "host:text username:text password:text"}},
        {"session_logout", {false, "host:text token:text"}},
        {"session_logout_all", {false, "host:text token:text"}},
        {"session_ping", {false, "host:text token:text status:opt"}},
        {"account_change_password", {false, "host:text name:text current:text new:text"}},
        {"account_delete", {false, "host:text name:text password:text"}},
        {"account_forgot", {false, "host:text ident:text"}},
        {"os_notify", {true, "title:text body:text"}},
        {"friends_list", {false, "host:text token:text"}},
        {"friends_recent", {false, "host:text token:text"}},
        {"friend_request", {false, "host:text token:text to:text"}},
        {"friend_cancel", {false, "host:text token:text to:text"}},
        {"friend_respond", {false, "host:text token:text from:text accept:flag"}},
        {"friend_remove", {false, "host:text token:text who:text"}},
        {"friend_block", {false, "host:text token:text who:text"}},
        {"friend_unblock", {false, "host:text token:text who:text"}},
        {"friend_favorite", {false, "host:text token:text who:text on:flag"}},
        {"friend_nickname", {false, "host:text token:text who:text nickname:text"}},
        {"invite_send", {false, "host:text token:text to:text room:text size:count"}},
        {"invite_cancel", {false, "host:text token:text to:text"}},
        {"invite_respond", {false, "host:text token:text from:text accept:flag"}},
        {"invite_outgoing", {false, "host:text token:text"}},
        {"party_create", {false, "host:text token:text size:count"}},
        {"party_get", {false, "host:text token:text"}},
        {"party_invite", {false, "host:text token:text to:text"}},
        {"party_join", {false, "host:text token:text party:text"}},
        {"party_kick", {false, "host:text token:text who:text"}},
        {"party_leave", {false, "host:text token:text"}},
        {"party_ready", {false, "host:text token:text ready:flag"}},
        {"party_start", {false, "host:text token:text"}},
        {"ranked_queue", {false, "host:text token:text mode:text"}},
        {"ranked_cancel", {false, "host:text token:text"}},
        {"ranked_status", {false, "host:text token:text"}},
        {"ranked_me", {false, "host:text token:text mode:text"}},
        {"ranked_leaderboard", {false, "host:text mode:text"}},
        {"leaderboard", {false, "host:text"}},
        {"career", {false, "host:text name:text"}},
        {"matches_recent", {false, "host:text name:text"}},
        {"match_replay", {false, "host:text uid:text"}},
        {"xp_rates", {false, "host:text"}},
        {"characters_list", {false, "host:text token:text"}},
        {"character_create", {false, "host:text token:text nation:number name:text"}},
        {"character_delete", {false, "host:text token:text nation:number"}},
        {"character_rename", {false, "host:text token:text nation:number name:text"}},
        {"character_select", {false, "host:text token:text nation:number"}},
        {"characters_attributes", {false, "host:text token:text nation:number attributes:value"}},
        {"characters_skill_rank", {false, "host:text token:text nation:number family:number"}},
        {"characters_skills", {false, "host:text token:text nation:number keldingIds:text"}},
        {"kelding_families", {false, "host:text"}},
        {"export_diagnostics", {false, ""}},
        {"check_self_update", {false, ""}},
        {"self_update", {false, ""}},
    };
    // Taken by reference, as is each row in the loop below, because the last check compares row
    // addresses with what `find_command` returns.
    const auto& table = lib::commands();
    EXPECT_EQ(table.size(), 72U);
    // Every row listed here is one the program's own lookup finds, so the program has exactly these rows: none
    // missing (here), none more or twice (below).
    for (const auto& [name, row] : want) EXPECT_NE(lib::find_command(name), nullptr) << "missing row " << name;
    std::set<std::string> seen;
    for (const Command& c : table) {
        std::string name(c.name);
        // `insert` reports false in `second` when the name was already there, which is how a
        // repeated row shows up.
        EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
        auto it = want.find(name);
        if (it == want.end()) {
            ADD_FAILURE() << "unexpected row " << name;
            // Without this the lines below would dereference `want.end()`.
            continue;
        }
        EXPECT_EQ(c.run == Run::Sync, it->second.first) << name;
        // The texture switch alone runs its calls one after another, in the order they came.
        EXPECT_EQ(c.run == Run::InOrder, name == "set_textures") << name;
        // Rebuilds the expected form, with a space between arguments but none at the ends: two
        // arguments give "host:text full:flag", and a row without arguments gives the empty
        // string.
        std::string args;
        for (const auto& a : c.args) {
            if (!args.empty()) args += ' ';
            args += std::string(a.key) + ":" + type_name(a.type);
        }
        EXPECT_EQ(args, it->second.second) << name;
        EXPECT_TRUE(c.bind) << name;
        EXPECT_TRUE(c.on_failure) << name;
        // Compares addresses, not contents: the lookup must return the row inside this very table,
        // which also rules out its finding an earlier row of the same name.
        EXPECT_EQ(lib::find_command(name), &c);
    }
}

// The commands that ask the gateway host or its content server, as the start-up marks count them: every one
// the page hands the host, and none that is local or not registered.
TEST(CommandTable, TheCommandsThatAskTheGateway) {
    // `prepare_clone` and `play` are not sync and still expect false, so the run kind does not
    // settle the answer. "news" and the empty name are in no row and must give false rather than
    // fail.
    const std::pair<const char*, bool> cases[] = {
        {"status", true},         {"check_updates", true}, {"sync", true},        {"verify_install", true},
        {"gw_login", true},       {"session_ping", true},  {"leaderboard", true}, {"load", false},
        {"prepare_clone", false}, {"play", false},         {"news", false},       {"", false},
    };
    for (const auto& [name, asks] : cases) EXPECT_EQ(lib::asks_gateway(name), asks) << name;
}

// The texts are compared whole, so any change of wording, quoting or number format in the lookup
// or the argument readers fails here. Each case must be turned down by lookup or binding: one that
// got past both would run the body of the real command.
TEST(Dispatch, RejectionTextsOfTheEdgeList) {
    struct Case {
        const char* name;
        const char* args;
        const char* text;
    };
    // Names and keys are case-sensitive, and an array in place of the argument object reads as a
    // missing key. Number cases sit just past the limits: 9223372036854775808 is one above the
    // largest i64, and 4294967296 is one above the largest u32. A literal with a fraction or
    // exponent is a float even when whole, so 1e3 is reported as `1000.0` and 2.0 is refused.
    // Settings given as an array are read element by element: `[1,2,3,4,5]` fails on the type of
    // its first element, while five well-typed elements fail on length.
    const Case cases[] = {
        {"news", R"({"host":"x"})", "Command news not found"},
        {"Load", "{}", "Command Load not found"},
        {"STATUS", R"({"host":"x"})", "Command STATUS not found"},
        {"", "{}", "Command  not found"},
        {"status", "{}", "invalid args `host` for command `status`: command status missing required key host"},
        {"status", "[]", "invalid args `host` for command `status`: command status missing required key host"},
        {"status", R"({"Host":"x"})",
         "invalid args `host` for command `status`: command status missing required key host"},
        {"status", R"({"host":null})",
         "invalid args `host` for command `status`: invalid type: null, expected a string"},
        {"status", R"({"host":5})",
         "invalid args `host` for command `status`: invalid type: integer `5`, expected a string"},
        {"open_url", R"({"url":{"a":1}})",
         "invalid args `url` for command `open_url`: invalid type: map, expected a string"},
        {"character_delete", R"({"host":"h","token":"t","nation":1.5})",
         "invalid args `nation` for command `character_delete`: invalid type: floating point `1.5`, expected i64"},
        {"character_delete", R"({"host":"h","token":"t","nation":1e3})",
         "invalid args `nation` for command `character_delete`: invalid type: floating point `1000.0`, expected i64"},
        {"character_delete", R"({"host":"h","token":"t","nation":9223372036854775808})",
         "invalid args `nation` for command `character_delete`: invalid value: integer `9223372036854775808`, expected "
         "i64"},
        {"character_delete", R"({"host":"h","token":"t","nation":"1"})",
         "invalid args `nation` for command `character_delete`: invalid type: string \"1\", expected i64"},
        {"invite_send", R"({"host":"h","token":"t","to":"a","room":"r","size":-2})",
         "invalid args `size` for command `invite_send`: invalid value: integer `-2`, expected u32"},
        {"invite_send", R"({"host":"h","token":"t","to":"a","room":"r","size":4294967296})",
         "invalid args `size` for command `invite_send`: invalid value: integer `4294967296`, expected u32"},
        {"party_create", R"({"host":"h","token":"t","size":2.0})",
         "invalid args `size` for command `party_create`: invalid type: floating point `2.0`, expected u32"},
        {"friend_favorite", R"({"host":"h","token":"t","who":"w","on":"true"})",
         "invalid args `on` for command `friend_favorite`: invalid type: string \"true\", expected a boolean"},
        {"friend_favorite", R"({"host":"h","token":"t","who":"w","on":1})",
         "invalid args `on` for command `friend_favorite`: invalid type: integer `1`, expected a boolean"},
        {"characters_skills", R"({"host":"h","token":"t","nation":1,"keldingIds":[1,2]})",
         "invalid args `keldingIds` for command `characters_skills`: invalid type: sequence, expected a string"},
        {"play",
         R"({"settings":{"host":"a","room":"b","queue":4,"fullscreen":true,"width":1,"height":2},)"
         R"("windowed":false,"ticket":5})",
         "invalid args `ticket` for command `play`: invalid type: integer `5`, expected a string"},
        // The first missing or malformed argument in table order is the one named.
        {"gw_login", R"({"password":5})",
         "invalid args `host` for command `gw_login`: command gw_login missing required key host"},
        {"gw_login", R"({"host":"h","password":5})",
         "invalid args `username` for command `gw_login`: command gw_login missing required key username"},
        {"save", R"({"settings":{"host":"a","room":"b","fullscreen":true,"width":1,"height":2}})",
         "invalid args `settings` for command `save`: missing field `queue`"},
        {"save", R"({"settings":[1,2,3,4,5]})",
         "invalid args `settings` for command `save`: invalid type: integer `1`, expected a string"},
        {"save", R"({"settings":["a","b",3,true,1]})",
         "invalid args `settings` for command `save`: invalid length 5, expected struct Settings with 13 elements"},
        {"save", R"({"settings":"x"})",
         "invalid args `settings` for command `save`: invalid type: string \"x\", expected struct Settings"},
        {"save", R"({})", "invalid args `settings` for command `save`: command save missing required key settings"},
    };
    for (const Case& c : cases) {
        Answer a = run_named(c.name, util::Json::parse(c.args));
        EXPECT_FALSE(a.resolved) << c.name << " " << c.args;
        EXPECT_EQ(a.text, c.text) << c.name << " " << c.args;
    }
}

// The counterpart of the rejections: values on the allowed side of each limit, and forms that look
// doubtful but must be read.
TEST(Dispatch, AcceptedArgumentsOfTheEdgeList) {
    struct Case {
        const char* name;
        const char* args;
    };
    // Covers both ends of i64 and, for a count, 0 and 4294967295. Six settings elements are enough
    // in array form, although the length error above speaks of 13. An optional text may be null or
    // absent, an unknown key such as `extra` is ignored, a `Value` argument takes null, and
    // required texts may be empty.
    const Case cases[] = {
        {"character_delete", R"({"host":"h","token":"t","nation":-1})"},
        {"character_delete", R"({"host":"h","token":"t","nation":-9223372036854775808})"},
        {"character_delete", R"({"host":"h","token":"t","nation":9223372036854775807})"},
        {"invite_send", R"({"host":"h","token":"t","to":"a","room":"r","size":3})"},
        {"invite_send", R"({"host":"h","token":"t","to":"a","room":"r","size":0})"},
        {"invite_send", R"({"host":"h","token":"t","to":"a","room":"r","size":4294967295})"},
        {"play", R"({"settings":["a","b",4,true,1,2],"windowed":true,"username":null})"},
        {"play", R"({"settings":{"host":"a","room":"b","queue":4,"fullscreen":true,"width":1,"height":2},)"
                 R"("windowed":false,"username":"u","ticket":"t","element":null,"party":"p","extra":1})"},
        {"characters_skills", R"({"host":"h","token":"t","nation":1,"keldingIds":"1,2"})"},
        {"characters_attributes", R"({"host":"h","token":"t","nation":1,"attributes":null})"},
        {"characters_attributes", R"({"host":"h","token":"t","nation":1,"attributes":[1,{"a":2}]})"},
        {"session_ping", R"({"host":"h","token":"t"})"},
        {"friend_favorite", R"({"host":"","token":"","who":"","on":false})"},
    };
    for (const Case& c : cases) {
        // Binds without running, since these are well-formed calls to real commands, some of which
        // delete or send things.
        auto st = bind_only(c.name, util::Json::parse(c.args));
        // The streamed message is evaluated only when the check fails, so `st.error()` is not
        // called on a good status.
        EXPECT_TRUE(st) << c.name << " " << c.args << ": " << st.error();
    }
}

// Bodies that record what the binder handed them.
struct Seen {
    // Guards `calls`, because the body of an async row may run on another thread than the test.
    std::mutex m;
    // One line per body call, in the order the calls were made.
    std::vector<std::string> calls;
};
// A function-local static is built on first use, and the language makes that safe when several
// threads get here at once.
Seen& seen() {
    static Seen s;
    return s;
}
void note(const std::string& s) {
    std::lock_guard lock(seen().m);
    seen().calls.push_back(s);
}

// The leading handle has no key in the row; the binder supplies it. The four parameters after it
// match the four keys given to `lib::command`, in order.
util::Status fake_play(util::AppHandle& /*h*/, const game_config::Settings& s, bool windowed,
                       std::optional<std::string> user, std::optional<std::string> ticket) {
    // Writes an empty optional as "none", so the log tells a missing value from an empty string.
    note("play " + s.host + " " + std::to_string(s.queue) + " " + (windowed ? "w" : "f") + " " +
         (user ? "user=" + *user : "user=none") + " " + (ticket ? "ticket=" + *ticket : "ticket=none"));
    return util::ok();
}
// Takes no handle, which shows that the handle parameter is optional for a body. The result lists
// "z" before "a" on purpose, so the test can see the members sorted in the answer.
util::Json fake_numbers(std::int64_t nation, std::uint32_t size, const util::Json& value) {
    note("numbers " + std::to_string(nation) + " " + std::to_string(size) + " " + util::dump(value));
    return util::Json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
}

TEST(Dispatch, BinderHandsTheReadValuesToTheBody) {
    // The log is shared by the whole process, so lines left by an earlier run would break the
    // comparison at the end.
    seen().calls.clear();
    Command play = lib::command("fake_play", Run::Async, &fake_play, "settings", "windowed", "username", "ticket");
    // Settings come in array form, `username` is null and `ticket` is absent; the last two must
    // both reach the body as an empty optional.
    Answer a = run_row(play, util::Json::parse(R"({"settings":["h","r",7,true,1,2],"windowed":true,"username":null})"));
    EXPECT_TRUE(a.resolved);
    // A body returning a plain good status has no value to send, so the answer is JSON null.
    EXPECT_EQ(a.text, "null");
    Command nums = lib::command("fake_numbers", Run::Sync, &fake_numbers, "nation", "size", "value");
    Answer b = run_row(nums, util::Json::parse(R"({"nation":-1,"size":3,"value":{"k":[1,"x"]}})"));
    EXPECT_TRUE(b.resolved);
    // Objects the back-end writes have their members in ascending key order.
    EXPECT_EQ(b.text, R"({"a":{"b":null,"y":true},"z":1})");
    // Read without the lock, since `run_row` has waited for both answers and no body is still
    // running. That waiting also fixes the order of the two lines.
    EXPECT_EQ(seen().calls,
              (std::vector<std::string>{"play h 7 w user=none ticket=none", R"(numbers -1 3 {"k":[1,"x"]})"}));
}

// A record of our own, fields in declaration order.
struct Rec {
    // The default values matter: a default-built record is what a failed job answers, so `ok` must
    // start as false.
    bool ok = false;
    std::string zeta;
    // Left empty on success; in a failed job's answer it carries the reason.
    std::optional<std::string> error;
    std::vector<std::string> list;
};
// `OJson` keeps insertion order, so the lines below fix the member order of the answer, unlike
// `Json`, which sorts its keys.
void to_json(util::OJson& j, const Rec& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    j["zeta"] = r.zeta;
    // An absent error is written as null rather than left out, so the answer has the same members
    // either way.
    j["error"] = r.error ? util::OJson(*r.error) : util::OJson(nullptr);
    j["list"] = r.list;
}

Rec rec_ok(std::string text) { return Rec{true, std::move(text), std::nullopt, {"a"}}; }
Rec rec_throw(const std::string& /*text*/) { throw std::runtime_error("boom"); }
// Throws something that is not a `std::exception` and so has no `what()`; the answer must then say
// "unknown failure".
Rec rec_throw_int(const std::string& /*text*/) { throw 42; }
Rec rec_out_of_memory(const std::string& /*text*/) { throw std::bad_alloc(); }
util::Status status_fail(const std::string& text) { return util::fail("write Config.ini: " + text); }
// The lone byte 0xff is not valid UTF-8. The expected answer has U+FFFD, the bytes ef bf bd, in
// its place.
util::Result<std::vector<std::string>> list_ok() { return std::vector<std::string>{"/a", "b\xff"}; }
std::optional<std::string> opt_none() { return std::nullopt; }
// Throws instead of returning a failed result, so the error does not come from the body's own
// return value.
util::Result<util::Json> json_throw(const std::string& /*t*/) { throw std::logic_error("bug"); }

struct BadRec {};
// Fails after the body has returned, while its answer is being written.
void to_json(util::OJson& /*j*/, const BadRec& /*r*/) { throw std::runtime_error("cannot serialise"); }
BadRec bad_rec() { return {}; }

TEST(Dispatch, AnswerKindsAndNothingThrownEscapes) {
    struct Case {
        Command row;
        const char* args;
        bool resolved;
        std::string text;
    };
    const Case cases[] = {
        {lib::command("r", Run::Async, &rec_ok, "t"), R"({"t":"x"})", true,
         R"({"ok":true,"zeta":"x","error":null,"list":["a"]})"},
        {lib::command("r", Run::Sync, &rec_ok, "t"), R"({"t":"\u00e9"})", true,
         "{\"ok\":true,\"zeta\":\"\xc3\xa9\",\"error\":null,\"list\":[\"a\"]}"},
        // A record-returning job that fails answers the empty record, its error saying why.
        {lib::command("r", Run::Async, &rec_throw, "t"), R"({"t":"x"})", true,
         R"({"ok":false,"zeta":"","error":"command job failed: boom","list":[]})"},
        {lib::command("r", Run::Async, &rec_throw_int, "t"), R"({"t":"x"})", true,
         R"({"ok":false,"zeta":"","error":"command job failed: unknown failure","list":[]})"},
        {lib::command("r", Run::Sync, &rec_throw, "t"), R"({"t":"x"})", true,
         R"({"ok":false,"zeta":"","error":"command job failed: boom","list":[]})"},
        {lib::command("r", Run::Async, &rec_out_of_memory, "t"), R"({"t":"x"})", true,
         R"({"ok":false,"zeta":"","error":"command job failed: std::bad_alloc","list":[]})"},
        // A result rejects with the body's own words.
        {lib::command("s", Run::Async, &status_fail, "t"), R"({"t":"disk full"})", false,
         "write Config.ini: disk full"},
        {lib::command("s", Run::Sync, &status_fail, "t"), R"({"t":"x"})", false, "write Config.ini: x"},
        {lib::command("l", Run::Async, &list_ok), "{}", true, "[\"/a\",\"b\xef\xbf\xbd\"]"},
        {lib::command("o", Run::Async, &opt_none), "{}", true, "null"},
        // A result-returning job that throws rejects with the runtime's description.
        {lib::command("j", Run::Async, &json_throw, "t"), R"({"t":"x"})", false, "command job failed: bug"},
        {lib::on_failure(lib::command("j", Run::Async, &json_throw, "t"), lib::failure::gw_false), R"({"t":"x"})", true,
         R"({"ok":false})"},
        // Even serialising the answer may fail: the empty value of that record throws as well.
        {lib::command("b", Run::Async, &bad_rec), "{}", false, "command job failed: cannot serialise"},
    };
    for (const Case& c : cases) {
        // Sync and async rows take the same path here, because `wait` returns at once if the
        // answer has already come.
        Answer a = run_row(c.row, util::Json::parse(c.args));
        EXPECT_EQ(a.resolved, c.resolved) << c.row.name << " " << c.args;
        EXPECT_EQ(a.text, c.text) << c.row.name << " " << c.args;
    }
}

TEST(Dispatch, SyncAnswersInlineAsyncThroughTheMainLoop) {
    app::RecordingHandle handle;
    bool sync_done = false;
    // This reply bypasses the waiter: no main loop runs in between, so the flag can be true on the
    // next line only if the answer came inside the call.
    lib::dispatch_command(lib::command("r", Run::Sync, &rec_ok, "t"), util::Json{{"t", "x"}}, handle,
                          [&](const Answer&) { sync_done = true; });
    EXPECT_TRUE(sync_done);

    Waiter w;
    Answer a;
    Answer bad;
    // Set once both dispatch calls are back. Each reply checks it, so an answer given inline would
    // find it still false and fail.
    bool returned = false;
    // Taken outside the lambda so that it is counted as expected now; inside, it would not be
    // counted until the answer came.
    auto reply = w.reply_into(a);
    lib::dispatch_command(lib::command("r", Run::Async, &rec_ok, "t"), util::Json{{"t", "x"}}, handle,
                          [&, reply](Answer x) {
                              EXPECT_TRUE(returned);
                              reply(std::move(x));
                          });
    // A malformed argument of an async command is answered later too, never inline.
    auto reply_bad = w.reply_into(bad);
    // The empty object lacks the required key `t`, so binding fails and the body is never reached.
    lib::dispatch_command(lib::command("r", Run::Async, &rec_ok, "t"), util::Json::object(), handle,
                          [&, reply_bad](Answer x) {
                              EXPECT_TRUE(returned);
                              reply_bad(std::move(x));
                          });
    // Must come before `wait`, because the replies are delivered while the loop runs there.
    returned = true;
    // Stops the test on a timeout, as the checks below read slots that would not have been filled.
    ASSERT_TRUE(w.wait());
    EXPECT_TRUE(a.resolved);
    EXPECT_FALSE(bad.resolved);
    EXPECT_EQ(bad.text, "invalid args `t` for command `r`: command r missing required key t");
}

// Two jobs that can only finish when both run at the same time.
std::mutex g_meet_mutex;
std::condition_variable g_meet_cv;
// Jobs that have arrived in `meet`, guarded by `g_meet_mutex`.
int g_meet_count = 0;

// The first job raises the count to 1 and waits; the second raises it to 2, wakes the first and
// passes straight through. The returned `ok` tells whether the two met.
Rec meet(std::string host) {
    std::unique_lock lock(g_meet_mutex);
    ++g_meet_count;
    g_meet_cv.notify_all();
    // The wait releases the mutex, which is what lets the second job in. On timeout it returns the
    // predicate's value, so a job left alone for 20 seconds gets false instead of hanging.
    bool both = g_meet_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_meet_count >= 2; });
    return Rec{both, std::move(host), std::nullopt, {}};
}

TEST(Dispatch, TwoAsyncInvocationsRunSideBySide) {
    Command row = lib::command("sync_like", Run::Async, &meet, "host");
    app::RecordingHandle handle;
    Waiter w;
    Answer one;
    Answer two;
    lib::dispatch_command(row, util::Json{{"host", "one"}}, handle, w.reply_into(one));
    lib::dispatch_command(row, util::Json{{"host", "two"}}, handle, w.reply_into(two));
    // Longer than the 20 seconds in `meet`: if the jobs ran one after the other, the first would
    // give up and answer `ok` false, and the test would fail on its text rather than on a missing
    // answer.
    ASSERT_TRUE(w.wait(40));
    // The host comes back in `zeta`, so these two texts also show that each answer reached its own
    // slot.
    EXPECT_EQ(one.text, R"({"ok":true,"zeta":"one","error":null,"list":[]})");
    EXPECT_EQ(two.text, R"({"ok":true,"zeta":"two","error":null,"list":[]})");
}

// The real rows' job-failure answers: each async row run with a body that fails.
bool all_empty(const util::Json& j) {
    switch (j.type()) {
        case util::Json::value_t::null:
            return true;
        case util::Json::value_t::boolean:
            return !j.get<bool>();
        case util::Json::value_t::string:
            return j.get<std::string>().empty();
        case util::Json::value_t::number_integer:
        case util::Json::value_t::number_unsigned:
        case util::Json::value_t::number_float:
            return j == 0;
        case util::Json::value_t::array:
            // Elements are not looked into, so `[0]` counts as not empty.
            return j.empty();
        case util::Json::value_t::object:
            for (const auto& [k, v] : j.items()) {
                if (!all_empty(v)) return false;
            }
            // Also reached by an object without members, which is why the caller checks separately
            // that the record has some.
            return true;
        default:
            return false;
    }
}

// Keeps each real row's name, run kind and `on_failure` but swaps in a body that throws, so the
// real work is never started. The expected answers fall into four groups, tried in order: an exact
// text, a rejection, an empty record, and `{"ok":false}` for the remaining rows. A new row that is
// not sync lands in the last group unless it is listed.
TEST(Dispatch, JobFailureAnswersOfTheRealRows) {
    // Rows that answer with a record. `export_diagnostics` and `check_self_update` are also in
    // `exact`, which is tried first, so their full text is what gets compared.
    const std::set<std::string> records = {
        "sync",   "check_updates", "prepare_clone", "uninstall_game_data", "verify_install",   "repair_required",
        "status", "gw_login",      "gw_ticket",     "export_diagnostics",  "check_self_update"};
    // Compared character by character, member order included: `session_login` has its keys sorted,
    // while `self_update` keeps the order of its fields.
    const std::map<std::string, std::string> exact = {
        {"session_login", R"({"error":"internal error","ok":false})"},
        {"self_update", R"({"updated":false,"version":null,"error":"update task failed"})"},
        {"export_diagnostics", R"({"ok":false,"path":null,"files":0,"error":"command job failed: job died"})"},
        {"check_self_update", R"({"available":false,"version":null,"via":null})"},
        {"locate", "null"},
    };
    int async_rows = 0;
    for (const Command& real : lib::commands()) {
        // Skips sync rows alone, so `set_textures`, which runs in order, is tested and counted
        // too.
        if (real.run == Run::Sync) continue;
        ++async_rows;
        // A copy, so the shared table keeps its real `bind`.
        Command row = real;
        // Ignores its arguments and always succeeds, so the empty object passed below gets past
        // binding for every row and the failure comes from the job itself.
        row.bind = [](const util::Json&, util::AppHandle&) -> util::Result<std::function<Answer()>> {
            return std::function<Answer()>([]() -> Answer { throw std::runtime_error("job died"); });
        };
        Answer a = run_row(row, util::Json::object());
        std::string name(real.name);
        if (auto it = exact.find(name); it != exact.end()) {
            EXPECT_TRUE(a.resolved) << name;
            EXPECT_EQ(a.text, it->second) << name;
        } else if (name == "play" || name == "set_textures") {
            EXPECT_FALSE(a.resolved) << name;
            EXPECT_EQ(a.text, "command job failed: job died") << name;
        } else if (records.contains(name)) {
            EXPECT_TRUE(a.resolved) << name;
            auto j = util::Json::parse(a.text);
            // An object without members would pass `all_empty` and hide a lost record, so it is
            // ruled out first.
            EXPECT_TRUE(j.is_object() && !j.empty()) << name << " " << a.text;
            // Every field empty but the error, which says the job failed (never null).
            if (j.contains("error")) {
                EXPECT_EQ(j["error"], "command job failed: job died") << name;
                // Taken out once checked, because its text is not empty and would fail the test
                // below.
                j.erase("error");
            }
            EXPECT_TRUE(all_empty(j)) << name << " " << a.text;
        } else {
            EXPECT_TRUE(a.resolved) << name;
            EXPECT_EQ(a.text, R"({"ok":false})") << name;
        }
    }
    // The 72 rows less the 8 sync ones. It also shows that the loop did run, since an empty table
    // would otherwise pass.
    EXPECT_EQ(async_rows, 64);
}

}  // namespace
