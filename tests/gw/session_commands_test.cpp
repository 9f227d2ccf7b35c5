// The session and account commands through the real dispatcher against the fake gateway: the exact request
// each one sends, and the reply handed on parsed and sorted.
#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"

namespace {

using testing_support::closed_port;
using testing_support::FakeGateway;
using testing_support::kGatewayReplySorted;
using testing_support::run_command;

// There is no method column because all of these commands send a POST, which the loop checks for
// each row.
struct Case {
    const char* command;
    const char* args;  // JSON; "HOST" is replaced by the fake gateway's host
    const char* target;
    // An empty token still produces a header, ending in the blank after Bearer; only commands that
    // take no token have none.
    const char* authorization;  // the whole header line, or nullptr for none
    const char* body;
};

// Only the first marker is replaced, which suffices because each row names the host once. Parsing
// happens after this step, so the host must not contain characters that need escaping in JSON.
std::string with_host(std::string text, const std::string& host) {
    auto at = text.find("HOST");
    if (at != std::string::npos) text.replace(at, 4, host);
    return text;
}

TEST(SessionCommands, RequestsOnTheWire) {
    // The rows fix how page arguments map to wire names: `username` and `ident` both become
    // `name`, while `current` and `new` become `current_password` and `new_password`. Blanks
    // around names are kept, unlike in the form sign-in. For `session_ping`, a missing or null
    // `status` is sent as an empty string, and the version is added by the command. The order of
    // the arguments does not matter, since body keys come out sorted.
    const Case cases[] = {
        {"session_login", R"({"host":"HOST","username":" Pat ","password":"p w\u00e9"})", "/session/login", nullptr,
         "{\"name\":\" Pat \",\"password\":\"p w\xC3\xA9\"}"},
        {"session_login", R"({"password":"","username":"","host":"HOST"})", "/session/login", nullptr,
         R"({"name":"","password":""})"},
        {"session_ping", R"({"host":"HOST","token":"tok"})", "/session/ping", "Authorization: Bearer tok",
         R"({"status":"","version":"0.2.7"})"},
        {"session_ping", R"({"host":"HOST","token":"tok","status":null})", "/session/ping", "Authorization: Bearer tok",
         R"({"status":"","version":"0.2.7"})"},
        {"session_ping", R"({"host":"HOST","token":"tok","status":"in game"})", "/session/ping",
         "Authorization: Bearer tok", R"({"status":"in game","version":"0.2.7"})"},
        {"session_logout", R"({"host":"HOST","token":"abc.DEF"})", "/session/logout", "Authorization: Bearer abc.DEF",
         "{}"},
        {"session_logout", R"({"host":"HOST","token":""})", "/session/logout", "Authorization: Bearer ", "{}"},
        {"session_logout_all", R"({"host":"HOST","token":"t"})", "/session/logout-all", "Authorization: Bearer t",
         "{}"},
        {"gw_ticket_session", R"({"host":"HOST","token":"t"})", "/session/ticket", "Authorization: Bearer t", "{}"},
        {"account_change_password", R"({"new":"n2","name":"pat","current":"c1","host":"HOST"})",
         "/account/change-password", nullptr, R"({"current_password":"c1","name":"pat","new_password":"n2"})"},
        {"account_delete", R"({"host":"HOST","name":"pat","password":"pw"})", "/account/delete", nullptr,
         R"({"name":"pat","password":"pw"})"},
        {"account_forgot", R"({"host":"HOST","ident":" pat@example.org "})", "/account/forgot", nullptr,
         R"({"name":" pat@example.org "})"},
    };
    FakeGateway gw;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // The gateway is shared by all rows, so without this the second row would already find two
        // requests.
        gw.clear_requests();
        lib::Answer a = run_command(c.command, util::Json::parse(with_host(c.args, gw.host())));
        EXPECT_TRUE(a.resolved);
        // No route is set, so the gateway gives its default reply, and its text must come back
        // with the keys sorted.
        EXPECT_EQ(a.text, kGatewayReplySorted);
        auto reqs = gw.requests();
        // Guards the access to the first element just below.
        ASSERT_EQ(reqs.size(), 1U);
        const auto& r = reqs[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.header_line("Authorization"),
                  c.authorization ? std::optional<std::string>(c.authorization) : std::nullopt);
        // Even the commands whose body is an empty object must declare it as JSON.
        EXPECT_EQ(r.header_line("Content-Type"), "Content-Type: application/json");
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(SessionCommands, FailureObjectsAndRejections) {
    std::string closed = "127.0.0.1:" + std::to_string(closed_port());
    // These two are resolved answers although the sign-in failed: trouble with the server is
    // reported inside the object, and rejection is kept for arguments that do not fit the command.
    const std::pair<std::string, std::string> resolved[] = {
        {R"({"host":"  /","username":"u","password":"p"})", R"({"error":"No server set.","ok":false})"},
        {R"({"host":")" + closed + R"(","username":"u","password":"p"})",
         R"({"error":"Couldn't reach the server.","ok":false})"},
    };
    for (const auto& [args, want] : resolved) {
        lib::Answer a = run_command("session_login", util::Json::parse(args));
        EXPECT_TRUE(a.resolved) << args;
        EXPECT_EQ(a.text, want) << args;
    }

    FakeGateway gw;
    // Status 200 does not help here: the body is not JSON, so the command reports a bad response
    // instead of passing the page on.
    gw.set_default(testing_support::FakeReply::text("<html>maintenance</html>", 200, "text/html"));
    lib::Answer a = run_command("session_logout", {{"host", gw.host()}, {"token", "t"}});
    EXPECT_EQ(a.text, R"({"error":"bad response","ok":false})");

    // Missing or mistyped arguments are rejected before anything is sent.
    gw.clear_requests();
    // One row each for a missing token, a number as `status`, a null `ident` and a boolean
    // password. Null is refused for `ident` because it is required, whereas the optional `status`
    // accepts it in the table above. The host is valid in each row, so it cannot be the cause.
    const std::pair<const char*, util::Json> rejected[] = {
        {"session_logout", {{"host", gw.host()}}},
        {"session_ping", {{"host", gw.host()}, {"token", "t"}, {"status", 3}}},
        {"account_forgot", {{"host", gw.host()}, {"ident", nullptr}}},
        {"session_login", {{"host", gw.host()}, {"username", "u"}, {"password", false}}},
    };
    for (const auto& [cmd, args] : rejected) {
        lib::Answer r = run_command(cmd, args);
        EXPECT_FALSE(r.resolved) << cmd << " " << args.dump();
    }
    // Holds only because the record was cleared after the logout above, which did reach the
    // gateway.
    EXPECT_TRUE(gw.requests().empty());
}

}  // namespace
