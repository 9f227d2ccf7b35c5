// The friends, invitation, party, ranked, record and character commands through the real dispatcher against
// the fake gateway, at their edges: every command with the awkward values it may be given (blanks, quotes,
// non-ASCII, empty texts, the limits of counts and numbers, encoded path values, a stray token on a public
// read), mistyped arguments refused with the registry's text before any connection, replies of every JSON
// kind and status handed on, the helper's failure objects, and values that would change the request.
#include <gtest/gtest.h>

#include <string>

#include "support/fake_gateway.hpp"

namespace {

using testing_support::FakeGateway;
using testing_support::FakeReply;
using testing_support::kGatewayReplySorted;
using testing_support::run_command;

// One row describes one command run and the single request it must cause. The rows are plain
// literals, so a new case needs no code; expect_requests does all the checking.
struct Case {
    const char* command;
    const char* args;  // JSON; "HOST" stands for the fake gateway's host
    const char* method;
    // This is the path plus query exactly as sent, with percent-encoding still in place, so a row
    // pins the encoding as well as the route.
    const char* target;
    const char* authorization;  // the whole header line, or nullptr for none
    const char* body;           // the exact bytes of a POST body; nullptr for a GET, which sends none
};

// The swap is made on the JSON text before it is parsed, and it replaces the first match only. The
// search is case-sensitive, so the key "host" is left alone and {"host":" HOST/ "} keeps its
// blanks and slash around the real host. Text without the placeholder, such as {"token":"tok"},
// comes back unchanged, which lets a row leave the host out.
std::string with_host(std::string text, const std::string& host) {
    auto at = text.find("HOST");
    if (at != std::string::npos) text.replace(at, 4, host);
    return text;
}

// N is deduced from the array passed by reference, so the loop covers the whole table without a
// separate count. The function has to return void because ASSERT_EQ leaves it with a bare return.
// One gateway serves all the rows, and each row is judged on the requests recorded since the last
// clear.
template <std::size_t N>
void expect_requests(const Case (&cases)[N]) {
    FakeGateway gw;
    for (const Case& c : cases) {
        // The trace adds the row to each failure message inside the loop body. It shows the
        // arguments as written in the table, with the placeholder still in them, so the text can
        // be searched for in this source.
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // The gateway outlives the row, so without this the second row would find two recorded
        // requests and fail the count below.
        gw.clear_requests();
        lib::Answer a = run_command(c.command, util::Json::parse(with_host(c.args, gw.host())));
        // A resolved answer does not prove that the gateway was reached, since the helper's
        // failure objects are resolved too, as the PassThroughEdges tests show. The text check
        // that follows tells the two apart.
        EXPECT_TRUE(a.resolved) << a.text;
        // No route is set on this gateway, so each row gets the fake's default reply, and one
        // constant fits GET and POST alike.
        EXPECT_EQ(a.text, kGatewayReplySorted);
        auto reqs = gw.requests();
        // This is an assertion and not an expectation because reqs[0] would be out of range on an
        // empty list. It also catches a command that sends its request twice. When it fails the
        // remaining rows are skipped.
        ASSERT_EQ(reqs.size(), 1U);
        const auto& r = reqs[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        // The null pointer has to be turned into nullopt by hand, because building a std::string
        // from a null pointer is undefined. An absent header and an empty token stay distinct: the
        // latter must give "Authorization: Bearer " with its trailing space.
        EXPECT_EQ(r.header_line("Authorization"),
                  c.authorization ? std::optional<std::string>(c.authorization) : std::nullopt);
        // A null body marks a GET, while a POST without fields carries "{}" and so takes this
        // branch. Comparing the bytes, and not parsed JSON, also pins key order, spacing and
        // escaping.
        if (c.body != nullptr) {
            EXPECT_EQ(r.header_line("Content-Type"), "Content-Type: application/json");
            EXPECT_EQ(r.body, c.body);
        } else {
            // A GET must not announce a content type, so the header has to be absent and not
            // merely empty.
            EXPECT_EQ(r.header_line("Content-Type"), std::nullopt);
            EXPECT_EQ(r.body, "");
        }
    }
}

// One row holds a call whose arguments parse as JSON but do not fit the command. The key is
// spelled as the caller passes it, for example keldingIds, and not as it appears in a request
// body.
struct Rejection {
    const char* command;
    const char* args;  // JSON; "HOST" stands for the fake gateway's host
    const char* key;   // the argument the rejection names
};

// Runs each row and expects a refusal that names the offending argument. The gateway is running
// and its host is put into the rows, so a command that went ahead despite the bad argument would
// show up in the counts after the loop.
template <std::size_t N>
void expect_rejections(const Rejection (&cases)[N]) {
    FakeGateway gw;
    for (const Rejection& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        lib::Answer a = run_command(c.command, util::Json::parse(with_host(c.args, gw.host())));
        // A refused argument leaves the answer unresolved, unlike a failed connection or a bad
        // reply, which resolve with a failure object.
        EXPECT_FALSE(a.resolved) << a.text;
        // Calling rfind with position 0 can match only at the start, so a result of 0 means
        // "begins with". For the first friends row the text must begin with "invalid args `accept`
        // for command `friend_respond`". Whatever follows that prefix is not pinned, and the whole
        // text is printed on a mismatch.
        EXPECT_EQ(a.text.rfind(std::string("invalid args `") + c.key + "` for command `" + c.command + "`", 0), 0U)
            << a.text;
    }
    // Nothing is cleared inside the loop, so these two totals cover the whole table. The
    // connection count is the stricter one: it would also notice a connection that was opened and
    // dropped without a request.
    EXPECT_TRUE(gw.requests().empty());
    EXPECT_EQ(gw.connections(), 0U);
}

constexpr const char* kGet = "GET";
constexpr const char* kPost = "POST";
// The header name is part of the constant because header_line returns the whole line and not just
// the value.
constexpr const char* kBearerTok = "Authorization: Bearer tok";
constexpr const char* kBearerT = "Authorization: Bearer t";

// Names go out as given: " Pat " keeps its blanks and an empty name is still sent. The host is
// treated differently, since " HOST/ " with blanks and a slash must still reach /friends/recent.
TEST(FriendsCommands, RequestsOnTheWire) {
    const Case cases[] = {
        {"friends_list", R"({"host":"HOST","token":"tok"})", kGet, "/friends/list", kBearerTok, nullptr},
        {"friends_recent", R"({"host":" HOST/ ","token":""})", kGet, "/friends/recent", "Authorization: Bearer ",
         nullptr},
        {"friend_request", R"({"host":"HOST","token":"tok","to":" Pat "})", kPost, "/friends/request", kBearerTok,
         R"({"to":" Pat "})"},
        {"friend_respond", R"({"host":"HOST","token":"tok","from":"pat","accept":false})", kPost, "/friends/respond",
         kBearerTok, R"({"accept":false,"from":"pat"})"},
        {"friend_respond", R"({"accept":true,"from":"","token":"tok","host":"HOST"})", kPost, "/friends/respond",
         kBearerTok, R"({"accept":true,"from":""})"},
        {"friend_cancel", R"({"host":"HOST","token":"tok","to":"\u00e9lan"})", kPost, "/friends/cancel", kBearerTok,
         "{\"to\":\"\xC3\xA9lan\"}"},
        {"friend_remove", R"({"host":"HOST","token":"tok","who":"a\"b\\"})", kPost, "/friends/remove", kBearerTok,
         R"({"who":"a\"b\\"})"},
        {"friend_block", R"({"host":"HOST","token":"tok","who":"troll"})", kPost, "/friends/block", kBearerTok,
         R"({"who":"troll"})"},
        {"friend_unblock", R"({"host":"HOST","token":"tok","who":""})", kPost, "/friends/unblock", kBearerTok,
         R"({"who":""})"},
        {"friend_favorite", R"({"host":"HOST","token":"tok","who":"pat","on":true})", kPost, "/friends/favorite",
         kBearerTok, R"({"on":true,"who":"pat"})"},
        {"friend_nickname", R"({"host":"HOST","token":"tok","who":"pat","nickname":""})", kPost, "/friends/nickname",
         kBearerTok, R"({"nickname":"","who":"pat"})"},
        {"friend_nickname", R"({"host":"HOST","token":"tok","who":"pat","nickname":"Old Pal"})", kPost,
         "/friends/nickname", kBearerTok, R"({"nickname":"Old Pal","who":"pat"})"},
        {"friends_list", R"({"host":"HOST","token":"t"})", kGet, "/friends/list", kBearerT, nullptr},
        {"friends_recent", R"({"host":"HOST","token":""})", kGet, "/friends/recent", "Authorization: Bearer ", nullptr},
        {"friend_request", R"({"host":"HOST","token":"t","to":" Kai "})", kPost, "/friends/request", kBearerT,
         R"({"to":" Kai "})"},
        {"friend_cancel", R"({"host":"HOST","token":"t","to":""})", kPost, "/friends/cancel", kBearerT, R"({"to":""})"},
        {"friend_respond", R"({"host":"HOST","token":"t","from":"Kai","accept":false})", kPost, "/friends/respond",
         kBearerT, R"({"accept":false,"from":"Kai"})"},
        {"friend_remove", R"({"host":"HOST","token":"t","who":"Kai"})", kPost, "/friends/remove", kBearerT,
         R"({"who":"Kai"})"},
        {"friend_block", R"({"host":"HOST","token":"t","who":"Kai"})", kPost, "/friends/block", kBearerT,
         R"({"who":"Kai"})"},
        {"friend_unblock", R"({"host":"HOST","token":"t","who":"Kai"})", kPost, "/friends/unblock", kBearerT,
         R"({"who":"Kai"})"},
        {"friend_favorite", R"({"host":"HOST","token":"t","who":"Kai","on":true})", kPost, "/friends/favorite",
         kBearerT, R"({"on":true,"who":"Kai"})"},
        {"friend_nickname", R"({"host":"HOST","token":"t","who":"Kai","nickname":""})", kPost, "/friends/nickname",
         kBearerT, R"({"nickname":"","who":"Kai"})"},
    };
    expect_requests(cases);
}

// Nothing is coerced: for a flag, "true", 1 and null are all refused. A missing argument is
// refused in the same way as a mistyped one, so leaving out nickname fails here although an empty
// nickname is sent in the test above.
TEST(FriendsCommands, MistypedArgumentsSendNothing) {
    // Each row has a single bad or missing argument, so the name in the refusal does not depend on
    // the order in which arguments are checked. Keep to that when adding rows.
    const Rejection cases[] = {
        {"friend_respond", R"({"host":"HOST","token":"tok","from":"pat","accept":"true"})", "accept"},
        {"friend_respond", R"({"host":"HOST","token":"tok","from":"pat","accept":1})", "accept"},
        {"friend_respond", R"({"host":"HOST","token":"tok","from":"pat","accept":null})", "accept"},
        {"friend_favorite", R"({"host":"HOST","token":"tok","who":"pat","on":"false"})", "on"},
        {"friend_request", R"({"host":"HOST","token":"tok","to":5})", "to"},
        {"friend_nickname", R"({"host":"HOST","token":"tok","who":"pat"})", "nickname"},
        {"friends_list", R"({"host":"HOST","token":null})", "token"},
        {"friends_recent", R"({"token":"tok"})", "host"},
        {"friend_respond", R"({"host":"HOST","token":"t","from":"k","accept":"true"})", "accept"},
        {"friend_favorite", R"({"host":"HOST","token":"t","who":"k","on":1})", "on"},
        {"friends_list", R"({"host":"HOST"})", "token"},
    };
    expect_rejections(cases);
}

// The argument room travels as room_code, so the two spellings in a row differ on purpose. An
// empty room and a size of 0 are passed on, and 4294967295, the largest unsigned 32-bit value,
// must arrive with all its digits.
TEST(InviteCommands, RequestsOnTheWire) {
    const Case cases[] = {
        {"invite_send", R"({"host":"HOST","token":"tok","to":"pat","room":"R7","size":3})", kPost, "/invites/send",
         kBearerTok, R"({"room_code":"R7","size":3,"to":"pat"})"},
        {"invite_send", R"({"host":"HOST","token":"tok","to":"pat","room":"","size":0})", kPost, "/invites/send",
         kBearerTok, R"({"room_code":"","size":0,"to":"pat"})"},
        {"invite_send", R"({"host":"HOST","token":"tok","to":" p ","room":" r ","size":4294967295})", kPost,
         "/invites/send", kBearerTok, R"({"room_code":" r ","size":4294967295,"to":" p "})"},
        {"invite_respond", R"({"host":"HOST","token":"tok","from":"pat","accept":false})", kPost, "/invites/respond",
         kBearerTok, R"({"accept":false,"from":"pat"})"},
        {"invite_respond", R"({"host":"HOST","token":"tok","from":"pat","accept":true})", kPost, "/invites/respond",
         kBearerTok, R"({"accept":true,"from":"pat"})"},
        {"invite_cancel", R"({"host":"HOST","token":"tok","to":"pat"})", kPost, "/invites/cancel", kBearerTok,
         R"({"to":"pat"})"},
        {"invite_outgoing", R"({"host":"HOST","token":"tok"})", kGet, "/invites/outgoing", kBearerTok, nullptr},
        {"invite_send", R"({"host":"HOST","token":"t","to":"Kai","room":"R1","size":4})", kPost, "/invites/send",
         kBearerT, R"({"room_code":"R1","size":4,"to":"Kai"})"},
        {"invite_send", R"({"host":"HOST","token":"t","to":"Kai","room":"","size":0})", kPost, "/invites/send",
         kBearerT, R"({"room_code":"","size":0,"to":"Kai"})"},
        {"invite_send", R"({"host":"HOST","token":"t","to":"Kai","room":"x","size":4294967295})", kPost,
         "/invites/send", kBearerT, R"({"room_code":"x","size":4294967295,"to":"Kai"})"},
        {"invite_respond", R"({"host":"HOST","token":"t","from":"Kai","accept":false})", kPost, "/invites/respond",
         kBearerT, R"({"accept":false,"from":"Kai"})"},
        {"invite_cancel", R"({"host":"HOST","token":"t","to":"Kai"})", kPost, "/invites/cancel", kBearerT,
         R"({"to":"Kai"})"},
        {"invite_outgoing", R"({"host":"HOST","token":"t"})", kGet, "/invites/outgoing", kBearerT, nullptr},
    };
    expect_requests(cases);
}

// The size must be a JSON integer from 0 to 4294967295. The rows step just outside on both sides
// with -1 and 4294967296. The value 2.0 is refused although it is whole, because being written as
// a fraction is enough to disqualify it.
TEST(InviteCommands, MistypedArgumentsSendNothing) {
    const Rejection cases[] = {
        {"invite_send", R"({"host":"HOST","token":"tok","to":"pat","room":"","size":-1})", "size"},
        {"invite_send", R"({"host":"HOST","token":"tok","to":"pat","room":"","size":2.5})", "size"},
        {"invite_send", R"({"host":"HOST","token":"tok","to":"pat","room":"","size":2.0})", "size"},
        {"invite_send", R"({"host":"HOST","token":"tok","to":"pat","room":"","size":4294967296})", "size"},
        {"invite_send", R"({"host":"HOST","token":"tok","to":"pat","room":"","size":"2"})", "size"},
        {"invite_send", R"({"host":"HOST","token":"tok","to":"pat","room":null,"size":2})", "room"},
        {"invite_respond", R"({"host":"HOST","token":"tok","from":"pat","accept":"yes"})", "accept"},
        {"invite_cancel", R"({"host":"HOST","token":"tok"})", "to"},
        {"invite_send", R"({"host":"HOST","token":"t","to":"k","room":"r","size":4294967296})", "size"},
        {"invite_send", R"({"host":"HOST","token":"t","to":"k","room":"r","size":"4"})", "size"},
    };
    expect_rejections(cases);
}

// The argument party is renamed to party_id in the body. Commands with nothing to say beyond the
// token, such as party_leave and party_start, still POST "{}" with a JSON content type. An empty
// token does not stop party_start: the header goes out with nothing after "Bearer ".
TEST(PartyCommands, RequestsOnTheWire) {
    const Case cases[] = {
        {"party_get", R"({"host":"HOST","token":"tok"})", kGet, "/party/get", kBearerTok, nullptr},
        {"party_create", R"({"host":"HOST","token":"tok","size":4})", kPost, "/party/create", kBearerTok,
         R"({"size":4})"},
        {"party_create", R"({"host":"HOST","token":"tok","size":0})", kPost, "/party/create", kBearerTok,
         R"({"size":0})"},
        {"party_invite", R"({"host":"HOST","token":"tok","to":" pat "})", kPost, "/party/invite", kBearerTok,
         R"({"to":" pat "})"},
        {"party_join", R"({"host":"HOST","token":"tok","party":"p-17"})", kPost, "/party/join", kBearerTok,
         R"({"party_id":"p-17"})"},
        {"party_leave", R"({"host":"HOST","token":"tok"})", kPost, "/party/leave", kBearerTok, "{}"},
        {"party_ready", R"({"host":"HOST","token":"tok","ready":true})", kPost, "/party/ready", kBearerTok,
         R"({"ready":true})"},
        {"party_ready", R"({"host":"HOST","token":"tok","ready":false})", kPost, "/party/ready", kBearerTok,
         R"({"ready":false})"},
        {"party_kick", R"({"host":"HOST","token":"tok","who":"pat"})", kPost, "/party/kick", kBearerTok,
         R"({"who":"pat"})"},
        {"party_start", R"({"host":"HOST","token":""})", kPost, "/party/start", "Authorization: Bearer ", "{}"},
        {"party_create", R"({"host":"HOST","token":"t","size":4})", kPost, "/party/create", kBearerT, R"({"size":4})"},
        {"party_get", R"({"host":"HOST","token":"t"})", kGet, "/party/get", kBearerT, nullptr},
        {"party_invite", R"({"host":"HOST","token":"t","to":" Kai"})", kPost, "/party/invite", kBearerT,
         R"({"to":" Kai"})"},
        {"party_join", R"({"host":"HOST","token":"t","party":"p-9"})", kPost, "/party/join", kBearerT,
         R"({"party_id":"p-9"})"},
        {"party_kick", R"({"host":"HOST","token":"t","who":"Kai"})", kPost, "/party/kick", kBearerT,
         R"({"who":"Kai"})"},
        {"party_leave", R"({"host":"HOST","token":"t"})", kPost, "/party/leave", kBearerT, "{}"},
        {"party_ready", R"({"host":"HOST","token":"t","ready":true})", kPost, "/party/ready", kBearerT,
         R"({"ready":true})"},
        {"party_start", R"({"host":"HOST","token":""})", kPost, "/party/start", "Authorization: Bearer ", "{}"},
    };
    expect_requests(cases);
}

// The size follows the same integer rule as in invite_send. An array holding one name is not
// unwrapped into that name, and a number is not turned into a party id.
TEST(PartyCommands, MistypedArgumentsSendNothing) {
    const Rejection cases[] = {
        {"party_create", R"({"host":"HOST","token":"tok","size":-1})", "size"},
        {"party_create", R"({"host":"HOST","token":"tok","size":1.5})", "size"},
        {"party_create", R"({"host":"HOST","token":"tok","size":"4"})", "size"},
        {"party_ready", R"({"host":"HOST","token":"tok","ready":"true"})", "ready"},
        {"party_join", R"({"host":"HOST","token":"tok","party":7})", "party"},
        {"party_kick", R"({"host":"HOST","token":"tok","who":["pat"]})", "who"},
        {"party_leave", R"({"host":"HOST"})", "token"},
        {"party_create", R"({"host":"HOST","token":"t","size":-1})", "size"},
        {"party_create", R"({"host":"HOST","token":"t","size":2.5})", "size"},
        {"party_ready", R"({"host":"HOST","token":"t","ready":null})", "ready"},
    };
    expect_rejections(cases);
}

TEST(RankedCommands, RequestsOnTheWire) {
    // Path values are encoded like query values, slash included, so "m/42" stays one segment as
    // m%2F42. A percent sign already in the input is encoded again: "..%2e" goes out as ..%252e,
    // which decodes once to the text that was given. Empty values keep their place, giving
    // "?mode=" and "/match//replay".
    const Case cases[] = {
        {"ranked_queue", R"({"host":"HOST","token":"tok","mode":"1v1"})", kPost, "/ranked/queue", kBearerTok,
         R"({"mode":"1v1"})"},
        {"ranked_queue", R"({"host":"HOST","token":"tok","mode":""})", kPost, "/ranked/queue", kBearerTok,
         R"({"mode":""})"},
        {"ranked_cancel", R"({"host":"HOST","token":"tok"})", kPost, "/ranked/cancel", kBearerTok, "{}"},
        {"ranked_status", R"({"host":"HOST","token":"tok"})", kGet, "/ranked/status", kBearerTok, nullptr},
        {"ranked_me", R"({"host":"HOST","token":"tok","mode":"1v1"})", kGet, "/ranked/me?mode=1v1", kBearerTok,
         nullptr},
        {"ranked_me", R"({"host":"HOST","token":"tok","mode":"2 v 2&x=1"})", kGet, "/ranked/me?mode=2%20v%202%26x%3D1",
         kBearerTok, nullptr},
        {"ranked_leaderboard", R"({"host":"HOST","mode":"1v1"})", kGet, "/ranked/leaderboard?mode=1v1", nullptr,
         nullptr},
        {"ranked_leaderboard", R"({"host":"HOST","mode":""})", kGet, "/ranked/leaderboard?mode=", nullptr, nullptr},
        // A token the page happens to pass is not an argument of these reads: no authorisation goes out.
        {"leaderboard", R"({"host":"HOST","token":"tok"})", kGet, "/leaderboard", nullptr, nullptr},
        {"career", R"({"host":"HOST","name":"ab cd"})", kGet, "/career?name=ab%20cd", nullptr, nullptr},
        {"career", R"({"host":"HOST","name":"a&b=c"})", kGet, "/career?name=a%26b%3Dc", nullptr, nullptr},
        {"career", R"({"host":"HOST","name":"\u00e9-._~Zz09+"})", kGet, "/career?name=%C3%A9-._~Zz09%2B", nullptr,
         nullptr},
        {"matches_recent", R"({"host":"HOST","name":"x/y?z#w"})", kGet, "/matches/recent?name=x%2Fy%3Fz%23w", nullptr,
         nullptr},
        {"matches_recent", R"({"host":"HOST","name":""})", kGet, "/matches/recent?name=", nullptr, nullptr},
        {"match_replay", R"({"host":"HOST","uid":"m/42"})", kGet, "/match/m%2F42/replay", nullptr, nullptr},
        {"match_replay", R"({"host":"HOST","uid":""})", kGet, "/match//replay", nullptr, nullptr},
        {"match_replay", R"({"host":"HOST","uid":"..%2e"})", kGet, "/match/..%252e/replay", nullptr, nullptr},
        {"xp_rates", R"({"host":"HOST"})", kGet, "/launcher/xp-rates", nullptr, nullptr},
        {"ranked_queue", R"({"host":"HOST","token":"t","mode":""})", kPost, "/ranked/queue", kBearerT,
         R"({"mode":""})"},
        {"ranked_cancel", R"({"host":"HOST","token":"t"})", kPost, "/ranked/cancel", kBearerT, "{}"},
        {"ranked_status", R"({"host":"HOST","token":"t"})", kGet, "/ranked/status", kBearerT, nullptr},
        {"ranked_me", R"({"host":"HOST","token":"t","mode":"1v1"})", kGet, "/ranked/me?mode=1v1", kBearerT, nullptr},
        {"ranked_leaderboard", R"({"host":"HOST","mode":""})", kGet, "/ranked/leaderboard?mode=", nullptr, nullptr},
        {"leaderboard", R"({"host":"HOST"})", kGet, "/leaderboard", nullptr, nullptr},
        {"career", R"({"host":"HOST","name":"ab cd"})", kGet, "/career?name=ab%20cd", nullptr, nullptr},
        {"career", R"({"host":"HOST","name":"a&b=c#d?e/f+g"})", kGet, "/career?name=a%26b%3Dc%23d%3Fe%2Ff%2Bg", nullptr,
         nullptr},
        {"career", R"({"host":"HOST","name":"Ren\u00e9-._~9"})", kGet, "/career?name=Ren%C3%A9-._~9", nullptr, nullptr},
        {"matches_recent", R"({"host":"HOST","name":"ab cd"})", kGet, "/matches/recent?name=ab%20cd", nullptr, nullptr},
        {"match_replay", R"({"host":"HOST","uid":"m/42"})", kGet, "/match/m%2F42/replay", nullptr, nullptr},
        {"match_replay", R"({"host":"HOST","uid":""})", kGet, "/match//replay", nullptr, nullptr},
        {"xp_rates", R"({"host":"HOST"})", kGet, "/launcher/xp-rates", nullptr, nullptr},
    };
    expect_requests(cases);
}

// An empty mode or name is accepted above, but null or a missing key is not, so a caller has to
// pass "" to mean empty. The xp_rates row shows that the host goes through the same type check as
// the other arguments.
TEST(RankedCommands, MistypedArgumentsSendNothing) {
    const Rejection cases[] = {
        {"career", R"({"host":"HOST","name":5})", "name"},
        {"matches_recent", R"({"host":"HOST","name":null})", "name"},
        {"match_replay", R"({"host":"HOST","uid":["m"]})", "uid"},
        {"ranked_me", R"({"host":"HOST","token":"tok"})", "mode"},
        {"ranked_queue", R"({"host":"HOST","token":"tok","mode":null})", "mode"},
        {"ranked_leaderboard", R"({"host":"HOST","mode":{"m":1}})", "mode"},
        {"xp_rates", R"({"host":7})", "host"},
        {"career", R"({"host":"HOST","name":null})", "name"},
        {"ranked_me", R"({"host":"HOST","token":"t"})", "mode"},
    };
    expect_rejections(cases);
}

// The nation is a signed 64-bit integer here, so -1 and 9223372036854775807 both pass, and the
// latter must keep its last digits, which a double would lose. Listing and creating share the path
// /launcher/characters and differ only in method. A token given to kelding_families is not sent.
TEST(CharacterCommands, RequestsOnTheWire) {
    // The attributes value may be any JSON, null included, and is forwarded without a check of its
    // shape. Keys are sorted at each level while array order is kept: [1,"x",{"b":-2,"a":2.5}]
    // goes out as [1,"x",{"a":2.5,"b":-2}]. The keldingIds text is renamed to kelding_ids but not
    // parsed, so " 9,,x " arrives unchanged.
    const Case cases[] = {
        {"characters_list", R"({"host":"HOST","token":"tok"})", kGet, "/launcher/characters", kBearerTok, nullptr},
        {"character_create", R"({"host":"HOST","token":"tok","nation":2,"name":" Kael "})", kPost,
         "/launcher/characters", kBearerTok, R"({"name":" Kael ","nation":2})"},
        {"character_rename", R"({"host":"HOST","token":"tok","nation":3,"name":""})", kPost,
         "/launcher/characters/rename", kBearerTok, R"({"name":"","nation":3})"},
        {"character_select", R"({"host":"HOST","token":"tok","nation":4})", kPost, "/launcher/characters/select",
         kBearerTok, R"({"nation":4})"},
        {"character_delete", R"({"host":"HOST","token":"tok","nation":-1})", kPost, "/launcher/characters/delete",
         kBearerTok, R"({"nation":-1})"},
        {"character_delete", R"({"host":"HOST","token":"tok","nation":9223372036854775807})", kPost,
         "/launcher/characters/delete", kBearerTok, R"({"nation":9223372036854775807})"},
        {"characters_attributes",
         R"({"host":"HOST","token":"tok","nation":1,"attributes":{"toughness":2,"power":5,"spirit":3,"control":0}})",
         kPost, "/launcher/characters/attributes", kBearerTok,
         R"({"attributes":{"control":0,"power":5,"spirit":3,"toughness":2},"nation":1})"},
        {"characters_attributes", R"({"host":"HOST","token":"tok","nation":1,"attributes":null})", kPost,
         "/launcher/characters/attributes", kBearerTok, R"({"attributes":null,"nation":1})"},
        {"characters_attributes", R"({"host":"HOST","token":"tok","nation":2,"attributes":[1,"x",{"b":-2,"a":2.5}]})",
         kPost, "/launcher/characters/attributes", kBearerTok, R"({"attributes":[1,"x",{"a":2.5,"b":-2}],"nation":2})"},
        {"characters_skills", R"({"host":"HOST","token":"tok","nation":4,"keldingIds":"1,2,7,8"})", kPost,
         "/launcher/characters/skills", kBearerTok, R"({"kelding_ids":"1,2,7,8","nation":4})"},
        {"characters_skills", R"({"host":"HOST","token":"tok","nation":1,"keldingIds":" 9,,x "})", kPost,
         "/launcher/characters/skills", kBearerTok, R"({"kelding_ids":" 9,,x ","nation":1})"},
        {"characters_skill_rank", R"({"host":"HOST","token":"tok","nation":2,"family":7})", kPost,
         "/launcher/characters/skill-rank", kBearerTok, R"({"family":7,"nation":2})"},
        {"kelding_families", R"({"host":"HOST","token":"tok"})", kGet, "/launcher/kelding-families", nullptr, nullptr},
        {"characters_list", R"({"host":"HOST","token":"t"})", kGet, "/launcher/characters", kBearerT, nullptr},
        {"character_create", R"({"host":"HOST","token":"t","nation":2,"name":" Ash "})", kPost, "/launcher/characters",
         kBearerT, R"({"name":" Ash ","nation":2})"},
        {"character_rename", R"({"host":"HOST","token":"t","nation":3,"name":""})", kPost,
         "/launcher/characters/rename", kBearerT, R"({"name":"","nation":3})"},
        {"character_select", R"({"host":"HOST","token":"t","nation":1})", kPost, "/launcher/characters/select",
         kBearerT, R"({"nation":1})"},
        {"character_delete", R"({"host":"HOST","token":"t","nation":-1})", kPost, "/launcher/characters/delete",
         kBearerT, R"({"nation":-1})"},
        {"characters_attributes",
         R"({"host":"HOST","token":"t","nation":4,"attributes":{"spirit":3,"power":5,"control":1,"toughness":2}})",
         kPost, "/launcher/characters/attributes", kBearerT,
         R"({"attributes":{"control":1,"power":5,"spirit":3,"toughness":2},"nation":4})"},
        {"characters_attributes", R"({"host":"HOST","token":"t","nation":4,"attributes":null})", kPost,
         "/launcher/characters/attributes", kBearerT, R"({"attributes":null,"nation":4})"},
        {"characters_attributes", R"({"host":"HOST","token":"t","nation":4,"attributes":[1,"x",{"b":1,"a":2}]})", kPost,
         "/launcher/characters/attributes", kBearerT, R"({"attributes":[1,"x",{"a":2,"b":1}],"nation":4})"},
        {"characters_skills", R"({"host":"HOST","token":"t","nation":4,"keldingIds":"1,2,7,8"})", kPost,
         "/launcher/characters/skills", kBearerT, R"({"kelding_ids":"1,2,7,8","nation":4})"},
        {"characters_skill_rank", R"({"host":"HOST","token":"t","nation":4,"family":7})", kPost,
         "/launcher/characters/skill-rank", kBearerT, R"({"family":7,"nation":4})"},
        {"kelding_families", R"({"host":"HOST"})", kGet, "/launcher/kelding-families", nullptr, nullptr},
    };
    expect_requests(cases);
}

// Both 2.0 and 2e0 are refused for the nation, and 9223372036854775808 is one past the signed
// 64-bit limit. Attributes must be present even though null is a legal value for them. Passing
// kelding_ids, the spelling used in the body, counts as leaving keldingIds out.
TEST(CharacterCommands, MistypedArgumentsSendNothing) {
    const Rejection cases[] = {
        {"character_delete", R"({"host":"HOST","token":"tok","nation":1.5})", "nation"},
        {"character_select", R"({"host":"HOST","token":"tok","nation":2.0})", "nation"},
        {"character_select", R"({"host":"HOST","token":"tok","nation":2e0})", "nation"},
        {"character_create", R"({"host":"HOST","token":"tok","nation":"2","name":"Kael"})", "nation"},
        {"character_rename", R"({"host":"HOST","token":"tok","nation":9223372036854775808,"name":"K"})", "nation"},
        {"character_create", R"({"host":"HOST","token":"tok","nation":2,"name":null})", "name"},
        {"characters_skills", R"({"host":"HOST","token":"tok","nation":4,"keldingIds":[1,2,7,8]})", "keldingIds"},
        {"characters_skills", R"({"host":"HOST","token":"tok","nation":4,"kelding_ids":"1,2,7,8"})", "keldingIds"},
        {"characters_skill_rank", R"({"host":"HOST","token":"tok","nation":2,"family":1.5})", "family"},
        {"characters_attributes", R"({"host":"HOST","token":"tok","nation":1})", "attributes"},
        {"character_delete", R"({"host":"HOST","token":"t","nation":1.5})", "nation"},
        {"character_select", R"({"host":"HOST","token":"t","nation":"1"})", "nation"},
        {"characters_skills", R"({"host":"HOST","token":"t","nation":4,"keldingIds":[1,2,7,8]})", "keldingIds"},
    };
    expect_rejections(cases);
}

// Whatever JSON value the gateway answers, with any status, reaches the page as that value; the helper's
// own failure objects come back for a blank host, a closed port and a reply that is not JSON.
TEST(PassThroughEdges, RepliesPassThroughAndFailureObjects) {
    FakeGateway gw;
    // The reply is parsed and written out again, not copied: the expected text has lost the blanks
    // and has name before wins.
    gw.route("GET", "/leaderboard", FakeReply::json(R"([ {"wins": 3, "name": "a"}, 2 ])"));
    gw.route("GET", "/match/m1/replay", FakeReply::json("null"));
    // A bare number with status 500 still comes back as 12.5, so the status alone does not turn a
    // reply into a failure.
    gw.route("GET", "/party/get", FakeReply::json(" 12.5 ", 500));
    // The error object here is the gateway's own. It must reach the caller with its wording
    // intact, and only its key order changes.
    gw.route("POST", "/friends/request", FakeReply::json(R"({"ok":false,"error":"Not signed in."})", 401));
    // This reply becomes "bad response" because its body is not JSON, not because of the 503; the
    // 500 and 401 replies above are handed on.
    gw.route("GET", "/launcher/xp-rates", FakeReply::text("<html>busy</html>", 503, "text/html"));
    // Each pair holds the arguments and the expected answer text. The arguments are built as JSON
    // values here, so the host is put in directly and with_host is not needed.
    const std::pair<util::Json, std::string> cases[] = {
        {{{"host", gw.host()}}, R"([{"name":"a","wins":3},2])"},
        {{{"host", gw.host()}, {"uid", "m1"}}, "null"},
        {{{"host", gw.host()}, {"token", "t"}}, "12.5"},
        {{{"host", gw.host()}, {"token", "t"}, {"to", "pat"}}, R"({"error":"Not signed in.","ok":false})"},
        {{{"host", gw.host()}}, R"({"error":"bad response","ok":false})"},
    };
    // These names are matched to the rows above by index, and the loop bound comes from the other
    // array. A new row needs an entry at the same position in both, or the loop would read past
    // the end of this one.
    const char* commands[] = {"leaderboard", "match_replay", "party_get", "friend_request", "xp_rates"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        lib::Answer a = run_command(commands[i], cases[i].first);
        EXPECT_TRUE(a.resolved) << commands[i];
        EXPECT_EQ(a.text, cases[i].second) << commands[i];
    }
    // Five commands must leave exactly five requests, which also shows that the 500, 401 and 503
    // replies did not cause a second try.
    EXPECT_EQ(gw.requests().size(), std::size(cases));

    // A blank host sends nothing; a closed port is unreachable over both schemes.
    gw.clear_requests();
    std::string closed = "127.0.0.1:" + std::to_string(testing_support::closed_port());
    // Each entry nests the command and its arguments in the first pair, with the expected text
    // beside it. A host of " // " counts as blank just like "", so both give "No server set." and
    // not the unreachable message.
    const std::pair<std::pair<const char*, util::Json>, std::string> failing[] = {
        {{"kelding_families", {{"host", " // "}}}, R"({"error":"No server set.","ok":false})"},
        {{"party_leave", {{"host", ""}, {"token", "t"}}}, R"({"error":"No server set.","ok":false})"},
        {{"career", {{"host", closed}, {"name", "pat"}}}, R"({"error":"Couldn't reach the server.","ok":false})"},
        {{"friends_list", {{"host", closed}, {"token", "t"}}}, R"({"error":"Couldn't reach the server.","ok":false})"},
    };
    // These failures are still resolved answers, so a caller tells them from a refused argument by
    // the ok field in the text.
    for (const auto& [call, want] : failing) {
        lib::Answer a = run_command(call.first, call.second);
        EXPECT_TRUE(a.resolved) << call.first;
        EXPECT_EQ(a.text, want) << call.first;
    }
    EXPECT_TRUE(gw.requests().empty());
}

// A token or host that would change the request never leaves the program.
TEST(PassThroughEdges, ValuesThatWouldChangeTheRequestAreNotSent) {
    // A live gateway is needed although nothing should arrive: the token rows carry its real host,
    // so a request let through would be recorded.
    FakeGateway gw;
    // The CR LF in the first token would end the Authorization line and start another header. The
    // second token is built with an explicit length of 3, because the plain constructor would stop
    // at the zero byte and leave the harmless "t". In the third row the # would turn the command's
    // own path into a fragment, and in the last one "evil@" would be read as user information in
    // front of the host.
    const std::pair<const char*, util::Json> cases[] = {
        {"friend_request", {{"host", gw.host()}, {"token", "t\r\nX-Evil: 1"}, {"to", "pat"}}},
        {"characters_list", {{"host", gw.host()}, {"token", std::string("t\0u", 3)}}},
        {"career", {{"host", gw.host() + "/x?y#"}, {"name", "pat"}}},
        {"leaderboard", {{"host", "evil@" + gw.host()}}},
    };
    for (const auto& [cmd, args] : cases) {
        lib::Answer a = run_command(cmd, args);
        EXPECT_TRUE(a.resolved) << cmd;
        // The wording is the same as for a closed port, so this check alone cannot show that the
        // value was refused beforehand. The counts after the loop settle that.
        EXPECT_EQ(a.text, R"({"error":"Couldn't reach the server.","ok":false})") << cmd << " " << args.dump();
    }
    EXPECT_TRUE(gw.requests().empty());
    // No connection at all means the values were turned down before the network was touched, not
    // after a failed exchange.
    EXPECT_EQ(gw.connections(), 0U);
}

}  // namespace
