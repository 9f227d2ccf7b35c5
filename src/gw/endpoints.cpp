// The gateway's pass-through commands, one row each: name, arguments and the request they make.
//
// A row reads: the command, its arguments (key and type, in the page's order), then the request: method,
// path ("{key}" stands for that argument's text, encoded with `qenc`), the body members (wire key and where
// its value comes from) and whether the body holds a password. A row that takes `token` sends it as the
// bearer token, also when it is empty; the others send none.
#include <algorithm>
#include <map>
#include <stdexcept>

#include "build_config.hpp"
#include "gw/gw.hpp"
#include "gw/request.hpp"

namespace gw {
namespace {

using util::http::Carries;
// Describes gateway commands as data and turns each description into an Endpoint that can be
// called. row() wraps a request description in a closure; when called, the closure pairs the
// values with the declared keys by position, fills the path through expand, builds the body
// through build_body and hands both to gw_json. Values must therefore arrive in the order the row
// declares them. The table is built on the first call of endpoints() and is constant afterwards,
// so the closures share no changing state.
constexpr ArgKind T = ArgKind::Text;
constexpr ArgKind F = ArgKind::Flag;
constexpr ArgKind N = ArgKind::Number;
constexpr ArgKind C = ArgKind::Count;
constexpr ArgKind O = ArgKind::OptText;
constexpr ArgKind V = ArgKind::Value;

using Args = std::map<std::string_view, const util::Json*>;

// Where a body member's value comes from.
struct From {
    // Arg copies the argument and needs it to be there, TextOrEmpty puts "" in place of anything
    // but text, and Version reads no argument, which is why its key stays empty.
    enum class Kind { Arg, TextOrEmpty, Version } kind;
    std::string_view key;
};
From arg(std::string_view key) { return {From::Kind::Arg, key}; }                    // the argument as read
From text_or_empty(std::string_view key) { return {From::Kind::TextOrEmpty, key}; }  // null or missing -> ""
From version() { return {From::Kind::Version, {}}; }                                 // the program's version

// wire is the name the gateway sees and may differ from the page's key: invite_send reads "room"
// and sends it as "room_code".
struct Member {
    std::string_view wire;
    From from;
};

// The method, path and keys are views that own no text, and the request lives on inside the
// table's closures. Rows have to be written with string literals, which last as long as the
// program.
struct Req {
    std::string_view method;
    std::string_view path;
    std::vector<Member> body;
    Carries carries = Carries::Public;  // Secret: the body holds a password
};

// Takes no members, since a GET row puts what it asks for into the path, as in
// "/career?name={name}".
Req get(std::string_view path) { return {"GET", path, {}}; }
// Without members the body becomes an empty object, as for party_leave. A row whose body holds a
// password has to pass kPassword itself, because nothing derives that from the member names.
Req post(std::string_view path, std::vector<Member> body = {}, Carries carries = Carries::Public) {
    return {"POST", path, std::move(body), carries};
}
constexpr Carries kPassword = Carries::Secret;

// Throws when the row does not declare the key, when its value was not passed, or when the value
// is not text. The reference points into the caller's values and is good only as long as they are.
const std::string& text_of(const Args& a, std::string_view key) {
    auto it = a.find(key);
    if (it == a.end() || !it->second->is_string()) throw std::logic_error("row uses an argument it does not read");
    return it->second->get_ref<const std::string&>();
}

// "/match/{uid}/replay" with uid "a b" -> "/match/a%20b/replay".
std::string expand(std::string_view path, const Args& a) {
    std::string out;
    std::size_t i = 0;
    // Each round copies the plain text up to the next brace, then the encoded argument. In
    // "/match/{uid}/replay" the braces stand at 7 and 11, so "/match/" is copied, then the uid,
    // and i moves to 12; the next round finds no brace and appends "/replay".
    while (i < path.size()) {
        auto open = path.find('{', i);
        if (open == std::string_view::npos) {
            out.append(path.substr(i));
            break;
        }
        // The result is not tested, so every '{' in a row's path needs its '}'.
        auto close = path.find('}', open);
        out.append(path.substr(i, open - i));
        // Braces are searched for in the row's path and not in the inserted text, so a name that
        // contains "{host}" is not expanded again.
        out += qenc(text_of(a, path.substr(open + 1, close - open - 1)));
        i = close + 1;
    }
    return out;
}

// Gives an object even when there are no members, so a POST row without a body sends {} rather
// than null.
util::Json build_body(const std::vector<Member>& members, const Args& a) {
    util::Json body = util::Json::object();
    for (const Member& m : members) {
        switch (m.from.kind) {
            case From::Kind::Arg:
                // Copied with its JSON type, so a flag stays true or false and a number stays a
                // number. at() throws when the key is not among the arguments passed.
                body[std::string(m.wire)] = *a.at(m.from.key);
                break;
            case From::Kind::TextOrEmpty: {
                // The member is sent in any case: session_ping with a null status posts "status"
                // as "" beside the version.
                auto it = a.find(m.from.key);
                bool given = it != a.end() && it->second->is_string();
                body[std::string(m.wire)] = given ? it->second->get<std::string>() : std::string();
                break;
            }
            case From::Kind::Version:
                body[std::string(m.wire)] = util::kVersion;
                break;
        }
    }
    return body;
}

// Builds the Endpoint for one table row. Each row has to declare a text argument "host", because
// the call reads it to know where to send the request.
Endpoint row(std::string_view name, std::vector<EndpointArg> args, Req req) {
    // The closure needs the argument list at call time, while the original is moved into the
    // Endpoint below; hence the copy.
    std::vector<EndpointArg> specs = args;
    bool secret = req.carries == Carries::Secret;
    // Either sign is enough: session_login is secret through its password body, friends_list
    // through its token argument, and leaderboard has neither. The token is found by its exact
    // key, so a row that names it differently would neither count as secret nor send a bearer
    // token.
    for (const auto& s : specs) secret = secret || s.key == "token";
    auto call = [specs, req = std::move(req)](const std::vector<util::Json>& values) -> util::Json {
        Args a;
        // For friend_respond the values "h", "t", "bob", true become host, token, from and accept.
        // The map holds pointers into values, so it must not outlive this call. When fewer values
        // arrive than the row declares, the loop stops early and the remaining keys are absent.
        for (std::size_t i = 0; i < specs.size() && i < values.size(); ++i) a[specs[i].key] = &values[i];
        std::optional<std::string> token;
        // The key's presence decides, not its content: an empty string is still passed on as a
        // token, while a row without the argument leaves the optional unset.
        if (a.contains("token")) token = text_of(a, "token");
        // Members given to a GET row would be dropped here.
        util::Json body = req.method == "GET" ? util::Json::object() : build_body(req.body, a);
        return gw_json(text_of(a, "host"), req.method, expand(req.path, a), token, std::move(body), req.carries);
    };
    // All rows start with NotOk; endpoints() changes the exception afterwards.
    return Endpoint{name, std::move(args), std::move(call), FailureAnswer::NotOk, secret};
}

}  // namespace

// The static is set up once, even when several threads make the first call, and the reference
// stays valid until the program ends. Callers can keep pointers to its entries, since the vector
// is const and does not grow.
const std::vector<Endpoint>& endpoints() {
    static const std::vector<Endpoint> table = [] {
        std::vector<Endpoint> t = {
            // Sessions and account
            row("gw_ticket_session", {{"host", T}, {"token", T}}, post("/session/ticket")),
            row("session_login", {{"host", T}, {"username", T}, {"password", T}},
                post("/session/login", {{"name", arg("username")}, {"password", arg("password")}}, kPassword)),
            row("session_logout", {{"host", T}, {"token", T}}, post("/session/logout")),
            row("session_logout_all", {{"host", T}, {"token", T}}, post("/session/logout-all")),
            row("session_ping", {{"host", T}, {"token", T}, {"status", O}},
                post("/session/ping", {{"status", text_or_empty("status")}, {"version", version()}})),
            row("account_change_password", {{"host", T}, {"name", T}, {"current", T}, {"new", T}},
                post("/account/change-password",
                     {{"current_password", arg("current")}, {"name", arg("name")}, {"new_password", arg("new")}},
                     kPassword)),
            row("account_delete", {{"host", T}, {"name", T}, {"password", T}},
                post("/account/delete", {{"name", arg("name")}, {"password", arg("password")}}, kPassword)),
            row("account_forgot", {{"host", T}, {"ident", T}}, post("/account/forgot", {{"name", arg("ident")}})),
            // Friends
            row("friends_list", {{"host", T}, {"token", T}}, get("/friends/list")),
            row("friends_recent", {{"host", T}, {"token", T}}, get("/friends/recent")),
            row("friend_request", {{"host", T}, {"token", T}, {"to", T}},
                post("/friends/request", {{"to", arg("to")}})),
            row("friend_cancel", {{"host", T}, {"token", T}, {"to", T}}, post("/friends/cancel", {{"to", arg("to")}})),
            row("friend_respond", {{"host", T}, {"token", T}, {"from", T}, {"accept", F}},
                post("/friends/respond", {{"accept", arg("accept")}, {"from", arg("from")}})),
            row("friend_remove", {{"host", T}, {"token", T}, {"who", T}},
                post("/friends/remove", {{"who", arg("who")}})),
            row("friend_block", {{"host", T}, {"token", T}, {"who", T}}, post("/friends/block", {{"who", arg("who")}})),
            row("friend_unblock", {{"host", T}, {"token", T}, {"who", T}},
                post("/friends/unblock", {{"who", arg("who")}})),
            row("friend_favorite", {{"host", T}, {"token", T}, {"who", T}, {"on", F}},
                post("/friends/favorite", {{"on", arg("on")}, {"who", arg("who")}})),
            row("friend_nickname", {{"host", T}, {"token", T}, {"who", T}, {"nickname", T}},
                post("/friends/nickname", {{"nickname", arg("nickname")}, {"who", arg("who")}})),
            // Match invitations
            row("invite_send", {{"host", T}, {"token", T}, {"to", T}, {"room", T}, {"size", C}},
                post("/invites/send", {{"room_code", arg("room")}, {"size", arg("size")}, {"to", arg("to")}})),
            row("invite_cancel", {{"host", T}, {"token", T}, {"to", T}}, post("/invites/cancel", {{"to", arg("to")}})),
            row("invite_respond", {{"host", T}, {"token", T}, {"from", T}, {"accept", F}},
                post("/invites/respond", {{"accept", arg("accept")}, {"from", arg("from")}})),
            row("invite_outgoing", {{"host", T}, {"token", T}}, get("/invites/outgoing")),
            // Parties
            row("party_create", {{"host", T}, {"token", T}, {"size", C}},
                post("/party/create", {{"size", arg("size")}})),
            row("party_get", {{"host", T}, {"token", T}}, get("/party/get")),
            row("party_invite", {{"host", T}, {"token", T}, {"to", T}}, post("/party/invite", {{"to", arg("to")}})),
            row("party_join", {{"host", T}, {"token", T}, {"party", T}},
                post("/party/join", {{"party_id", arg("party")}})),
            row("party_kick", {{"host", T}, {"token", T}, {"who", T}}, post("/party/kick", {{"who", arg("who")}})),
            row("party_leave", {{"host", T}, {"token", T}}, post("/party/leave")),
            row("party_ready", {{"host", T}, {"token", T}, {"ready", F}},
                post("/party/ready", {{"ready", arg("ready")}})),
            row("party_start", {{"host", T}, {"token", T}}, post("/party/start")),
            // Ranked play, ladders, careers, match history, replays and XP rates
            row("ranked_queue", {{"host", T}, {"token", T}, {"mode", T}},
                post("/ranked/queue", {{"mode", arg("mode")}})),
            row("ranked_cancel", {{"host", T}, {"token", T}}, post("/ranked/cancel")),
            row("ranked_status", {{"host", T}, {"token", T}}, get("/ranked/status")),
            row("ranked_me", {{"host", T}, {"token", T}, {"mode", T}}, get("/ranked/me?mode={mode}")),
            row("ranked_leaderboard", {{"host", T}, {"mode", T}}, get("/ranked/leaderboard?mode={mode}")),
            row("leaderboard", {{"host", T}}, get("/leaderboard")),
            row("career", {{"host", T}, {"name", T}}, get("/career?name={name}")),
            row("matches_recent", {{"host", T}, {"name", T}}, get("/matches/recent?name={name}")),
            row("match_replay", {{"host", T}, {"uid", T}}, get("/match/{uid}/replay")),
            row("xp_rates", {{"host", T}}, get("/launcher/xp-rates")),
            // Character roster and kelding families
            row("characters_list", {{"host", T}, {"token", T}}, get("/launcher/characters")),
            row("character_create", {{"host", T}, {"token", T}, {"nation", N}, {"name", T}},
                post("/launcher/characters", {{"name", arg("name")}, {"nation", arg("nation")}})),
            row("character_delete", {{"host", T}, {"token", T}, {"nation", N}},
                post("/launcher/characters/delete", {{"nation", arg("nation")}})),
            row("character_rename", {{"host", T}, {"token", T}, {"nation", N}, {"name", T}},
                post("/launcher/characters/rename", {{"name", arg("name")}, {"nation", arg("nation")}})),
            row("character_select", {{"host", T}, {"token", T}, {"nation", N}},
                post("/launcher/characters/select", {{"nation", arg("nation")}})),
            row("characters_attributes", {{"host", T}, {"token", T}, {"nation", N}, {"attributes", V}},
                post("/launcher/characters/attributes",
                     {{"attributes", arg("attributes")}, {"nation", arg("nation")}})),
            row("characters_skill_rank", {{"host", T}, {"token", T}, {"nation", N}, {"family", N}},
                post("/launcher/characters/skill-rank", {{"family", arg("family")}, {"nation", arg("nation")}})),
            row("characters_skills", {{"host", T}, {"token", T}, {"nation", N}, {"keldingIds", T}},
                post("/launcher/characters/skills", {{"kelding_ids", arg("keldingIds")}, {"nation", arg("nation")}})),
            row("kelding_families", {{"host", T}}, get("/launcher/kelding-families")),
        };
        // Sets the one failure answer that differs from what row() gives. The entry is found by
        // its name, so renaming the session_login row without this line would quietly bring back
        // the plain {"ok":false}.
        for (auto& e : t) {
            if (e.name == "session_login") e.on_failure = FailureAnswer::InternalError;
        }
        return t;
    }();
    return table;
}

}  // namespace gw
