// Sign-in, game tickets and the status probe against the fake gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "gw/gw.hpp"
#include "support/fake_gateway.hpp"

namespace {

using testing_support::closed_port;
using testing_support::FakeGateway;
using testing_support::FakeReply;
using testing_support::run_command;
using Fault = FakeReply::Fault;

// Picks a port anew on each call, so two calls need not return the same address.
std::string closed_host() { return "127.0.0.1:" + std::to_string(closed_port()); }

// Converts a command's record to JSON that keeps the record's own member order, so the expected
// texts read `ok`, `screen_name`, `error` and are not sorted like gateway replies. Being a
// template, it serves the login, ticket and status records alike.
std::string dump(const auto& record) {
    util::OJson j = record;
    return util::dump(j);
}

TEST(GwLogin, FormOnTheWire) {
    FakeGateway gw;
    // The reply carries no screen name, which is still a successful login; only the request
    // matters in this test.
    gw.route("POST", "/common/login/check.jhtml", FakeReply::text(R"(<r loggedIn="true"/>)", 200, "text/xml"));
    struct Case {
        const char* user;
        const char* password;
        const char* body;
    };
    // The user name is trimmed, including Unicode blanks such as the em space and no-break space
    // of the second row, but the password is sent with its blanks. The form encoding differs from
    // the query helper's: a blank becomes a plus sign, `*` stays, and `~` turns into %7E. That
    // row's literal is split because a hex escape would otherwise swallow the `a` that follows it.
    const Case cases[] = {
        {"  Pat  ", "", "screenName=Pat&password="},
        {"\xE2\x80\x83"
         "a b+c\xC2\xA0",
         " p&w=\xC3\xA9 ", "screenName=a+b%2Bc&password=+p%26w%3D%C3%A9+"},
        {"x*y-z._~", "*-._~!", "screenName=x*y-z._%7E&password=*-._%7E%21"},
    };
    for (const auto& c : cases) {
        gw.clear_requests();
        // Blanks and the slash around the host are stripped here as well, so the target below
        // starts with a single slash.
        gw::LoginOut out = gw::gw_login_cmd(" " + gw.host() + "/ ", c.user, c.password);
        EXPECT_TRUE(out.ok) << c.user;
        auto reqs = gw.requests();
        ASSERT_EQ(reqs.size(), 1U);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, "/common/login/check.jhtml");
        EXPECT_EQ(reqs[0].header_line("Content-Type"), "Content-Type: application/x-www-form-urlencoded");
        // The credentials travel in the form body alone.
        EXPECT_FALSE(reqs[0].header("Authorization").has_value());
        EXPECT_EQ(reqs[0].body, c.body);
    }
}

TEST(GwLogin, Answers) {
    struct Case {
        FakeReply reply;
        const char* user;
        const char* want;
    };
    // Success depends on the literal `loggedIn="true"` in double quotes; the single-quoted form
    // counts as a wrong password. The name comes from `screenName`, and when that is missing or
    // empty, from the trimmed name the user typed, so `  Pat  ` gives `Pat`. Bytes that are not
    // valid UTF-8 do not spoil the reply: the stray one inside the name becomes the replacement
    // character.
    const Case cases[] = {
        {FakeReply::text(R"(<r loggedIn="true" screenName="Patricia"/>)"), "pat",
         R"({"ok":true,"screen_name":"Patricia","error":null})"},
        {FakeReply::text(R"(<r loggedIn="true" screenName=""/>)"), "  Pat  ",
         R"({"ok":true,"screen_name":"Pat","error":null})"},
        {FakeReply::text(R"(<r loggedIn="true"/>)"), " Pat ", R"({"ok":true,"screen_name":"Pat","error":null})"},
        {FakeReply::text(R"(<r loggedIn="false" screenName="x"/>)"), "pat",
         R"({"ok":false,"screen_name":"","error":"Invalid username or password."})"},
        {FakeReply::text(R"(<r loggedIn='true'/>)"), "pat",
         R"({"ok":false,"screen_name":"","error":"Invalid username or password."})"},
        {FakeReply::text(R"(<r loggedIn="true"/>)", 500), "pat",
         R"({"ok":false,"screen_name":"","error":"Couldn't reach the server."})"},
        // The edge of the error statuses: 399 is still a reply, 400 is none.
        {FakeReply::text(R"(<r loggedIn="true"/>)", 399), "pat", R"({"ok":true,"screen_name":"pat","error":null})"},
        {FakeReply::text(R"(<r loggedIn="true"/>)", 400), "pat",
         R"({"ok":false,"screen_name":"","error":"Couldn't reach the server."})"},
        {FakeReply::failing(Fault::BadGzip), "pat",
         R"({"ok":false,"screen_name":"","error":"Couldn't reach the server."})"},
        {FakeReply::failing(Fault::CloseWithoutReply), "pat",
         R"({"ok":false,"screen_name":"","error":"Couldn't reach the server."})"},
        {FakeReply::text("\xFF<r loggedIn=\"true\" screenName=\"A\xFE\"/>"), "pat",
         "{\"ok\":true,\"screen_name\":\"A\xEF\xBF\xBD\",\"error\":null}"},
    };
    for (const auto& c : cases) {
        // A fresh gateway per row, since the rows differ only in its default reply and the typed
        // name.
        FakeGateway gw;
        gw.set_default(c.reply);
        EXPECT_EQ(dump(gw::gw_login_cmd(gw.host(), c.user, "pw")), c.want) << c.reply.body;
    }

    FakeGateway gw;
    // An empty host and a blank user name each get their own message, so the user can tell which
    // field to fill in.
    EXPECT_EQ(dump(gw::gw_login_cmd(" / ", "pat", "pw")), R"({"ok":false,"screen_name":"","error":"No server set."})");
    EXPECT_EQ(dump(gw::gw_login_cmd(gw.host(), " \t", "pw")),
              R"({"ok":false,"screen_name":"","error":"Enter a username."})");
    EXPECT_EQ(dump(gw::gw_login_cmd(closed_host(), "pat", "pw")),
              R"({"ok":false,"screen_name":"","error":"Couldn't reach the server."})");
    // Covers the blank user name in particular: that call had a live gateway as its host and still
    // sent nothing.
    EXPECT_TRUE(gw.requests().empty());
}

TEST(GwTicket, FormAndAnswers) {
    struct Case {
        FakeReply reply;
        const char* want;
    };
    const Case cases[] = {
        {FakeReply::json(R"({"ok":true,"ticket":"T-123"})"), R"({"ok":true,"ticket":"T-123","error":null})"},
        {FakeReply::json(R"({"error":""})"), R"({"ok":false,"ticket":"","error":""})"},
        {FakeReply::json(R"({"ticket":""})"), R"({"ok":false,"ticket":"","error":"Ticket denied."})"},
        {FakeReply::json(R"({"ticket":null,"error":"banned"})", 403), R"({"ok":false,"ticket":"","error":"banned"})"},
        {FakeReply::text("nothing useful", 500), R"({"ok":false,"ticket":"","error":"Ticket denied."})"},
        {FakeReply::failing(Fault::BadGzip), R"({"ok":false,"ticket":"","error":"Couldn't reach the server."})"},
    };
    for (const auto& c : cases) {
        FakeGateway gw;
        gw.set_default(c.reply);
        // The slashes after the host and the blanks around the name must both be gone from the
        // request checked below.
        EXPECT_EQ(dump(gw::gw_ticket_cmd(gw.host() + "//", " Pat ", "p w")), c.want) << c.reply.body;
        auto reqs = gw.requests();
        ASSERT_EQ(reqs.size(), 1U);
        EXPECT_EQ(reqs[0].target, "/launcher/ticket");
        EXPECT_EQ(reqs[0].body, "screenName=Pat&password=p+w");
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    }
    // A missing host and a blank name share this one message. The example host below is never
    // contacted, because the blank name ends the call first.
    const char* not_logged_in = R"({"ok":false,"ticket":"","error":"Not logged in."})";
    EXPECT_EQ(dump(gw::gw_ticket_cmd("", "pat", "pw")), not_logged_in);
    EXPECT_EQ(dump(gw::gw_ticket_cmd("h.example", "  ", "pw")), not_logged_in);
    EXPECT_EQ(dump(gw::gw_ticket_cmd(closed_host(), "pat", "pw")),
              R"({"ok":false,"ticket":"","error":"Couldn't reach the server."})");
}

TEST(GwStatus, Replies) {
    struct Case {
        FakeReply reply;
        const char* want;
    };
    // An unreachable gateway gives this full record with everything off, not an error, so a caller
    // can read the same members either way.
    const char* down = R"({"reachable":false,"gateway":false,"database":false,"game_server":false,"players":0})";
    // Missing or mistyped members fall back one by one. `gateway` is true unless the reply holds a
    // real false, since something did answer; `database` and `game_server` are true only for a
    // real true, so 1 does not count. Player counts that are negative or fractional become 0, and
    // a large one keeps its low 32 bits: 4294967297 is 2^32 + 1 and comes out as 1. Statuses from
    // 400 up, and bodies that are not JSON, mean down.
    const Case cases[] = {
        {FakeReply::json(R"({"gateway":true,"database":true,"game_server":true,"players":4294967297})"),
         R"({"reachable":true,"gateway":true,"database":true,"game_server":true,"players":1})"},
        {FakeReply::json(R"({"players":12})"),
         R"({"reachable":true,"gateway":true,"database":false,"game_server":false,"players":12})"},
        {FakeReply::json(R"({"gateway":false,"players":-3})"),
         R"({"reachable":true,"gateway":false,"database":false,"game_server":false,"players":0})"},
        {FakeReply::json(R"({"gateway":"yes","database":1,"players":2.5})"),
         R"({"reachable":true,"gateway":true,"database":false,"game_server":false,"players":0})"},
        {FakeReply::json("[]"),
         R"({"reachable":true,"gateway":true,"database":false,"game_server":false,"players":0})"},
        {FakeReply::json(R"({"gateway":true})", 503), down},
        {FakeReply::json(R"({"gateway":true})", 400), down},
        {FakeReply::json(R"({"players":5})", 399),
         R"({"reachable":true,"gateway":true,"database":false,"game_server":false,"players":5})"},
        {FakeReply::text("<html/>", 200, "text/html"), down},
        {FakeReply::failing(Fault::CloseWithoutReply), down},
    };
    for (const auto& c : cases) {
        FakeGateway gw;
        gw.set_default(c.reply);
        EXPECT_EQ(dump(gw::status_cmd(gw.host())), c.want) << c.reply.body;
        auto reqs = gw.requests();
        // Also holds for the row where the gateway closes without replying: the request was
        // recorded, and the failed probe was not repeated.
        ASSERT_EQ(reqs.size(), 1U);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, "/status");
        EXPECT_FALSE(reqs[0].header("Authorization").has_value());
        // A GET carries no body at all, not even the empty object that a POST would send.
        EXPECT_TRUE(reqs[0].body.empty());
    }
    EXPECT_EQ(dump(gw::status_cmd(" // ")), down);
    EXPECT_EQ(dump(gw::status_cmd(closed_host())), down);
}

TEST(GwStatus, HangingServerAnswersWithinTheProbeBound) {
    const char* down = R"({"reachable":false,"gateway":false,"database":false,"game_server":false,"players":0})";
    // Both attempts (the TLS handshake and the plain request) hang: 1.2 s each.
    testing_support::SilentListener silent;
    // A steady clock, so a change of the system time during the wait cannot distort the
    // measurement.
    auto start = std::chrono::steady_clock::now();
    lib::Answer a = run_command("status", {{"host", silent.host()}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.text, down);
    // Two attempts of 1.2 s make 2.4 s, which leaves 0.6 s for a slow machine.
    EXPECT_LT(took, std::chrono::milliseconds(3000));

    // A server that takes the request and never answers.
    FakeGateway gw;
    // The hang is much longer than the limit checked below, so a probe that waited for the reply
    // would fail the test. The TLS attempt fails at once here, leaving only the plain request to
    // run into its timeout.
    gw.set_default(FakeReply::failing(Fault::Hang, std::chrono::milliseconds(10000)));
    start = std::chrono::steady_clock::now();
    a = run_command("status", {{"host", gw.host()}});
    EXPECT_EQ(a.text, down);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

// A reply of exactly its request's cap is read; one byte more is no reply at all. The sign-in form's replies are
// capped at 10 MiB, the status probe's at the gateway's 16 MiB.
TEST(GwCaps, RepliesAtTheirCapAndOneBytePast) {
    // In bytes these are 10,485,760 and 16,777,216; the rows below use each value and that value
    // plus one.
    constexpr std::uint64_t kForm = 10ULL << 20;
    constexpr std::uint64_t kGateway = 16ULL << 20;
    // Puts the meaningful text first and fills up to `total` bytes, so the body has the exact size
    // under test. `total` must not be smaller than the text, because the unsigned subtraction
    // would wrap to a huge filler.
    auto padded = [](const std::string& head, std::uint64_t total) {
        FakeReply r = FakeReply::text(head, 200, "text/xml");
        r.filler = total - head.size();
        return r;
    };
    const std::string logged_in = R"(<r loggedIn="true" screenName="Pat"/>)";
    const std::string ticket = R"({"ok":true,"ticket":"T-9"})";
    // The status reply is parsed as a whole, so its row at the cap passes only if the filler is
    // something JSON allows after the closing brace.
    const std::string status = R"({"gateway":true,"database":true,"game_server":true,"players":7})";
    struct Case {
        const char* what;
        FakeReply reply;
        // Takes the gateway's host and returns the dumped record; the type erasure lets three
        // different lambdas share one column.
        std::function<std::string(const std::string&)> ask;
        const char* want;
    };
    auto login = [](const std::string& h) { return dump(gw::gw_login_cmd(h, "pat", "pw")); };
    auto get_ticket = [](const std::string& h) { return dump(gw::gw_ticket_cmd(h, "pat", "pw")); };
    auto probe = [](const std::string& h) { return dump(gw::status_cmd(h)); };
    // Each request is tried in a pair that differs by a single byte. One past the cap must look
    // like an unreachable server, not like a truncated reply, even though the text that decides
    // the answer sits at the very start.
    const Case cases[] = {
        {"login at the cap", padded(logged_in, kForm), login, R"({"ok":true,"screen_name":"Pat","error":null})"},
        {"login one past", padded(logged_in, kForm + 1), login,
         R"({"ok":false,"screen_name":"","error":"Couldn't reach the server."})"},
        {"ticket at the cap", padded(ticket, kForm), get_ticket, R"({"ok":true,"ticket":"T-9","error":null})"},
        {"ticket one past", padded(ticket, kForm + 1), get_ticket,
         R"({"ok":false,"ticket":"","error":"Couldn't reach the server."})"},
        {"status at the cap", padded(status, kGateway), probe,
         R"({"reachable":true,"gateway":true,"database":true,"game_server":true,"players":7})"},
        {"status one past", padded(status, kGateway + 1), probe,
         R"({"reachable":false,"gateway":false,"database":false,"game_server":false,"players":0})"},
    };
    // The host is known only once the row's own gateway is running, so it is passed to the row's
    // function here.
    for (const Case& c : cases) {
        FakeGateway gw;
        gw.set_default(c.reply);
        EXPECT_EQ(c.ask(gw.host()), c.want) << c.what;
    }
}

// Checks that records keep their member order through the dispatcher: `ok`, `ticket`, `error`,
// where a gateway reply passed on by the session commands would be sorted.
TEST(GwRecords, ThroughTheDispatcher) {
    FakeGateway gw;
    gw.route("POST", "/launcher/ticket", FakeReply::json(R"({"ticket":"TK"})"));
    lib::Answer a = run_command("gw_ticket", {{"host", gw.host()}, {"username", "u"}, {"password", "p"}});
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.text, R"({"ok":true,"ticket":"TK","error":null})");
    // The password is left out.
    a = run_command("gw_login", {{"host", gw.host()}, {"username", "u"}});
    EXPECT_FALSE(a.resolved);  // a missing argument rejects before anything is sent
    // The single request is the ticket's; a login that had been sent would make it two.
    EXPECT_EQ(gw.requests().size(), 1U);
}

}  // namespace
