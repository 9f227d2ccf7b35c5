// The gateway request helper against the fake gateway, and its text helpers as tables.
#include "gw/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "gw/gw.hpp"
#include "support/fake_gateway.hpp"

namespace {

using testing_support::closed_port;
using testing_support::FakeGateway;
using testing_support::FakeReply;
using testing_support::kGatewayReplySorted;
namespace http = util::http;

// The helper's failure object as the page receives it, members in sorted order.
std::string failure_text(const std::string& message) { return R"({"error":")" + message + R"(","ok":false})"; }

// Works byte by byte on UTF-8: the two bytes of an accented letter become two escapes. The four
// marks `~`, `.`, `_` and `-` stay as they are, while a slash is escaped, so an encoded value
// cannot add a path segment. A blank becomes %20 here, not the plus sign that the sign-in form
// uses.
TEST(GwText, Qenc) {
    const std::pair<const char*, const char*> cases[] = {
        {"a b/\xC3\xA9", "a%20b%2F%C3%A9"}, {"~x.y_z-1", "~x.y_z-1"}, {"\xC3\xBC", "%C3%BC"}, {"+", "%2B"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(gw::qenc(in), out) << in;
}

TEST(GwText, JsonStrField) {
    struct Case {
        const char* text;
        const char* key;
        // An empty string means the field was found with nothing in it; an empty optional means no
        // string value was found.
        std::optional<std::string> value;
    };
    // These rows pin down a plain text scan, not a JSON parse: find the quoted key, then the next
    // colon, then a quoted value up to the next quote. That is why text that is not JSON still
    // yields V, why escapes stay undecoded, and why an escaped quote ends the value and leaves its
    // backslash behind. In the row with `"n":1`, the colon after the first match belongs to `n`,
    // and the number behind it is no string, so nothing is returned.
    const Case cases[] = {
        {R"({"ticket":"T1"})", "ticket", "T1"},
        {R"({ "ticket" :  	"T 2" })", "ticket", "T 2"},
        {R"({"ticket":""})", "ticket", ""},
        {R"({"ticket":null})", "ticket", std::nullopt},
        {R"({"ticket":12})", "ticket", std::nullopt},
        {R"({"ticket":"a\"b"})", "ticket", "a\\"},
        // The first "ticket" is a value: the colon search starts after it.
        {R"({"note":"ticket","ticket":"X"})", "ticket", "X"},
        {R"({"note":"ticket","n":1,"ticket":"X"})", "ticket", std::nullopt},
        {R"({"k":"ticket"  ,"t":"Z"})", "ticket", "Z"},
        {R"(prefix "ticket" then : "V")", "ticket", "V"},
        {R"({"ticket":"open)", "ticket", std::nullopt},
        {R"({"ticket")", "ticket", std::nullopt},
        {R"(ticket:"X")", "ticket", std::nullopt},
        {R"({"error":"Account \u00e9"})", "error", "Account \\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(gw::json_str_field(c.text, c.key), c.value) << c.text;
}

TEST(GwText, XmlAttr) {
    struct Case {
        const char* text;
        std::optional<std::string> value;
    };
    // The match is on the literal name, equals sign and double quote. A longer name ending in the
    // same letters therefore matches too, while single quotes or blanks around the equals sign do
    // not. Entities are returned undecoded, and a value with no closing quote counts as absent.
    const Case cases[] = {
        {R"(<r loggedIn="true" screenName="Pat"/>)", "Pat"},
        {R"(<r xscreenName="A"/>)", "A"},
        {R"(<r screenName=""/>)", ""},
        {R"(<r screenName="a&amp;b"/>)", "a&amp;b"},
        {R"(<r screenName='Pat'/>)", std::nullopt},
        {R"(<r screenName = "Pat"/>)", std::nullopt},
        {R"(<r screenName="open)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gw::xml_attr(c.text, "screenName"), c.value) << c.text;
}

TEST(GwJson, NoServerSendsNothing) {
    FakeGateway gw;
    // Each of these is empty once blanks and slashes are stripped from its ends, and gets its own
    // message instead of the one for an unreachable server.
    for (const char* host : {"", "   ", "/", "  //", "\t/ \n"}) {
        EXPECT_EQ(util::dump(gw::gw_json(host, "GET", "/status", std::nullopt, {})), failure_text("No server set."))
            << host;
    }
    EXPECT_TRUE(gw.requests().empty());
    EXPECT_EQ(gw.tls_attempts(), 0U);
}

// A refused connection is reported as an ordinary failure object, so callers read `ok` and `error`
// and have no exception to handle.
TEST(GwJson, ClosedPortIsUnreachable) {
    std::string host = "127.0.0.1:" + std::to_string(closed_port());
    EXPECT_EQ(util::dump(gw::gw_json(host, "POST", "/session/login", std::nullopt, {{"a", 1}})),
              failure_text("Couldn't reach the server."));
}

TEST(GwJson, RepliesAndBadResponses) {
    FakeGateway gw;
    gw.route("GET", "/html", FakeReply::text("<html><body>hi</body></html>", 200, "text/html"));
    gw.route("GET", "/empty", FakeReply::json(""));
    gw.route("GET", "/trailing", FakeReply::json(R"({"ok":true} x)"));
    gw.route("GET", "/two", FakeReply::json("{} {}"));
    gw.route("GET", "/spaces", FakeReply::json(" \n [1, 2.5, -3, \"s\"] \r\n"));
    // An error status does not hide the body: as long as it parses, the caller receives the
    // gateway's own JSON. The 401 below shows that even a bare string is passed on.
    gw.route("GET", "/busy", FakeReply::json(R"({"ok":false,"error":"busy"})", 500));
    gw.route("GET", "/unauth", FakeReply::json(R"("expired")", 401));
    // With a repeated key the last value wins, so this comes out as 2.
    gw.route("GET", "/dup", FakeReply::json(R"({"k":1,"k":2})"));
    gw.route("GET", "/badutf8", FakeReply::json("{\"k\":\"\xFF\"}"));
    // Far past the nesting limit, to show that such a reply is refused as a bad response and does
    // not exhaust the stack.
    gw.route("GET", "/deep", FakeReply::json(std::string(100000, '[') + std::string(100000, ']')));
    gw.route("GET", "/badgz", FakeReply::failing(FakeReply::Fault::BadGzip));
    // Sent compressed, and expected back as the plain object; the damaged counterpart above must
    // be reported as a bad response, not as an unreachable server.
    FakeReply gz = FakeReply::json(R"({"zipped":true})");
    gz.gzip = true;
    gw.route("GET", "/gz", gz);
    gw.route("GET", "/moved", FakeReply::redirect("/spaces", 301));
    // A value inside exactly as many lists as a reply may nest, and inside one more.
    gw.route("GET", "/deep128", FakeReply::json(std::string(128, '[') + "1" + std::string(128, ']')));
    gw.route("GET", "/deep129", FakeReply::json(std::string(129, '[') + "1" + std::string(129, ']')));
    // A chain of four redirects is followed to its end; a fifth is one too many.
    for (int hop = 0; hop < 5; ++hop) {
        // Starting at /hop1 passes four redirects (1 to 2, 2 to 3, 3 to 4, 4 to 5) and reaches the
        // reply at /hop5. Starting at /hop0 adds a fifth and ends as unreachable.
        gw.route("GET", "/hop" + std::to_string(hop), FakeReply::redirect("/hop" + std::to_string(hop + 1), 302));
    }
    gw.route("GET", "/hop5", FakeReply::json(R"({"end":5})"));

    const std::pair<const char*, std::string> cases[] = {
        {"/html", failure_text("bad response")},
        {"/empty", failure_text("bad response")},
        {"/trailing", failure_text("bad response")},
        {"/two", failure_text("bad response")},
        {"/badutf8", failure_text("bad response")},
        {"/deep", failure_text("bad response")},
        {"/badgz", failure_text("bad response")},
        {"/spaces", R"([1,2.5,-3,"s"])"},
        {"/busy", R"({"error":"busy","ok":false})"},
        {"/unauth", R"("expired")"},
        {"/dup", R"({"k":2})"},
        {"/gz", R"({"zipped":true})"},
        {"/moved", R"([1,2.5,-3,"s"])"},
        {"/deep128", std::string(128, '[') + "1" + std::string(128, ']')},
        {"/deep129", failure_text("bad response")},
        {"/hop1", R"({"end":5})"},
        {"/hop0", failure_text("Couldn't reach the server.")},
        {"/nowhere", kGatewayReplySorted},
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(util::dump(gw::gw_json(gw.host(), "GET", path, std::nullopt, {})), want) << path;
    }
}

TEST(GwJson, HostNormalisationAndThePlainRepeat) {
    FakeGateway gw;
    // Blanks around, trailing slashes, a path in front of every endpoint path.
    std::string host = " \t" + gw.host() + "/gw//  ";
    // The body is serialized in compact form, so the check below can compare it as text.
    util::Json body = {{"status", "idle"}, {"version", "0.2.7"}};
    // Trimming leaves the host with `/gw`, and the endpoint path is appended to that, giving
    // `/gw/session/ping` with single slashes.
    EXPECT_EQ(util::dump(gw::gw_json(host, "POST", "/session/ping", std::string("tok"), body)), kGatewayReplySorted);
    auto reqs = gw.requests();
    // The failed TLS attempt is counted separately and does not appear among the requests, so one
    // entry means one plain request.
    ASSERT_EQ(reqs.size(), 1U);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/gw/session/ping");
    // The path prefix belongs to the target only and must not leak into the Host header.
    EXPECT_EQ(reqs[0].header("Host"), gw.host());
    EXPECT_EQ(reqs[0].body, R"({"status":"idle","version":"0.2.7"})");
    // The https attempt came first and failed at once; the plain repeat carried the same request.
    EXPECT_EQ(gw.tls_attempts(), 1U);

    // Any method other than exactly "GET" is a POST with the body.
    gw.clear_requests();
    // The comparison is case sensitive: lower-case `get` is not recognized as GET.
    gw::gw_json(gw.host(), "get", "/x", std::nullopt, util::Json::object());
    ASSERT_EQ(gw.requests().size(), 1U);
    EXPECT_EQ(gw.requests()[0].method, "POST");
    EXPECT_EQ(gw.requests()[0].body, "{}");
}

TEST(GwJson, RequestsThatWouldChangeAreNeverSent) {
    FakeGateway gw;
    // A line break in the token could start a header line of its own, and the other control
    // characters are refused with it. In the host, `@`, `?`, `#`, a backslash or an inner blank
    // could change which server is addressed or turn the endpoint path into a query or fragment.
    // The explicit length of 3 keeps the zero byte; without it the token would end at `t` and be
    // acceptable.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {gw.host(), std::string("tok\r\nX-Admin: 1")},
        {gw.host(), std::string("tok\n")},
        {gw.host(), std::string("t\0k", 3)},
        {gw.host(), std::string("t\x7f")},
        {"user:pw@" + gw.host(), std::nullopt},
        {gw.host() + "?x=", std::nullopt},
        {gw.host() + "#f", std::nullopt},
        {"127.0.0.1\\" + gw.host(), std::nullopt},
        {"127.0.0.1 " + gw.host(), std::nullopt},
    };
    for (const auto& [host, token] : cases) {
        EXPECT_EQ(util::dump(gw::gw_json(host, "POST", "/session/logout", token, util::Json::object())),
                  failure_text("Couldn't reach the server."))
            << host;
    }
    EXPECT_TRUE(gw.requests().empty());
    // Refusal comes before the https attempt too, not only before the plain repeat.
    EXPECT_EQ(gw.tls_attempts(), 0U);
}

TEST(GwJson, SecretRequestsStayOnHttpsForNonLoopbackHosts) {
    // Which rows carry a secret, and what the rule then decides for a public and a loopback host. No request
    // is made: a non-loopback host is never contacted by the tests.
    const std::set<std::string_view> password_rows = {"session_login", "account_change_password", "account_delete"};
    // Goes through the whole endpoint table, so a new row is checked as soon as it is added. A row
    // whose password travels without a `token` argument must also be named in the set above, or
    // its secret flag will not match.
    for (const gw::Endpoint& e : gw::endpoints()) {
        bool has_token = std::any_of(e.args.begin(), e.args.end(), [](const auto& a) { return a.key == "token"; });
        bool secret = has_token || password_rows.contains(e.name);
        EXPECT_EQ(e.secret, secret) << e.name;
        auto what = e.secret ? http::Carries::Secret : http::Carries::Public;
        // Both public hosts, with and without a port and path, must follow the flag: plain http is
        // refused for a secret and allowed otherwise.
        EXPECT_EQ(http::may_use_plain_http("gateway.example", what), !secret) << e.name;
        EXPECT_EQ(http::may_use_plain_http("192.0.2.7:8443/gw", what), !secret) << e.name;
        // Loopback is allowed whatever is carried, which is what lets the token tests talk to the
        // fake gateway without TLS.
        EXPECT_TRUE(http::may_use_plain_http("127.0.0.1:8080", what)) << e.name;
    }
}

}  // namespace
