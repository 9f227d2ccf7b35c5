// qv-invoke runs gateway commands through the real dispatcher: the fake gateway's reply comes out on
// standard output unchanged but for its key order; a mistyped argument is refused and sends nothing.
#include <gtest/gtest.h>

#include <string>

#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::FakeGateway;
using testing_support::FakeReply;

// Runs the program in a process of its own, with its home, data and config directories pointed
// into a temporary directory this object owns. Calls on the same object share those directories,
// so whatever one run left there would be visible to the next.
struct Invoke {
    testing_support::TempDir tmp;

    testing_support::RunResult operator()(const std::string& command, const util::Json& args) const {
        std::map<std::string, std::string> env = {{"HOME", (tmp / "home").string()},
                                                  {"XDG_DATA_HOME", (tmp / "data").string()},
                                                  {"XDG_CONFIG_HOME", (tmp / "config").string()}};
        // The arguments travel as one JSON text in a single element of the argument list.
        return testing_support::run_program({testing_support::qv_invoke_path().string(), command, args.dump()}, env,
                                            60);
    }
};

// Replaces the first HOST only, so a row can name the gateway once. The search is case sensitive,
// which leaves the key `host` alone; text without the marker comes back unchanged.
std::string with_host(std::string text, const std::string& host) {
    auto at = text.find("HOST");
    if (at != std::string::npos) text.replace(at, 4, host);
    return text;
}

TEST(GwInvoke, RepliesComeOutWithSortedKeys) {
    struct Case {
        const char* command;
        const char* args;  // JSON; "HOST" stands for the fake gateway's host
        const char* method;
        const char* target;
        const char* reply;          // the gateway's reply at `target`; nullptr for its default one
        const char* authorization;  // the whole header line, or nullptr for none
        const char* body;
        const char* out;
    };
    // The canned replies list their keys out of order at the top level and inside nested objects,
    // so a reply passed through untouched would fail. The rows also cover how requests are built:
    // the blank in `ab cd` becomes %20 in the query, `keldingIds` is sent as `kelding_ids`, and
    // the slash after HOST in the last row does not double up in the target.
    const Case cases[] = {
        {"characters_list", R"({"host":"HOST","token":"tok"})", "GET", "/launcher/characters",
         R"({"characters":[{"nation":2,"name":"Kael","attributes":{"spirit":1,"power":4}}],"ok":true,"active_nation":2})",
         "Authorization: Bearer tok", "",
         R"({"active_nation":2,"characters":[{"attributes":{"power":4,"spirit":1},"name":"Kael","nation":2}],"ok":true})"},
        {"career", R"({"host":"HOST","name":"ab cd"})", "GET", "/career?name=ab%20cd",
         R"({"recent":[],"matches":0,"ok":true,"kd":1.5})", nullptr, "",
         R"({"kd":1.5,"matches":0,"ok":true,"recent":[]})"},
        {"party_leave", R"({"host":"HOST","token":"tok"})", "POST", "/party/leave",
         R"({"party":null,"ok":true,"invite":null})", "Authorization: Bearer tok", "{}",
         R"({"invite":null,"ok":true,"party":null})"},
        {"leaderboard", R"({"host":"HOST"})", "GET", "/leaderboard", R"([{"wins":1,"name":"z"}])", nullptr, "",
         R"([{"name":"z","wins":1}])"},
        {"leaderboard", R"({"host":"HOST"})", "GET", "/leaderboard", R"([{"wins":3,"name":"Kai","rating":1500}])",
         nullptr, "", R"([{"name":"Kai","rating":1500,"wins":3}])"},
        {"characters_skills", R"({"host":"HOST","token":"tok","nation":4,"keldingIds":"1,2,7,8"})", "POST",
         "/launcher/characters/skills", nullptr, "Authorization: Bearer tok", R"({"kelding_ids":"1,2,7,8","nation":4})",
         testing_support::kGatewayReplySorted},
        {"friends_list", R"({"host":"HOST","token":"t"})", "GET", "/friends/list", nullptr, "Authorization: Bearer t",
         "", testing_support::kGatewayReplySorted},
        {"party_leave", R"({"host":"HOST/","token":"t"})", "POST", "/party/leave", nullptr, "Authorization: Bearer t",
         "{}", testing_support::kGatewayReplySorted},
    };
    Invoke invoke;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // A fresh gateway per row keeps an earlier row's route and recorded requests out of this
        // one, so the count below can be exactly one.
        FakeGateway gw;
        if (c.reply != nullptr) gw.route(c.method, c.target, FakeReply::json(c.reply));
        auto r = invoke(c.command, util::Json::parse(with_host(c.args, gw.host())));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.out) + "\n");
        auto reqs = gw.requests();
        // Has to stop the test on failure, since the lines below index the first request.
        ASSERT_EQ(reqs.size(), 1U);
        EXPECT_EQ(reqs[0].method, c.method);
        EXPECT_EQ(reqs[0].target, c.target);
        // A null pointer becomes an empty optional, so those rows require the header to be absent,
        // not merely blank.
        EXPECT_EQ(reqs[0].header_line("Authorization"),
                  c.authorization ? std::optional<std::string>(c.authorization) : std::nullopt);
        EXPECT_EQ(reqs[0].body, c.body);
    }
}

TEST(GwInvoke, MistypedArgumentIsRefused) {
    FakeGateway gw;
    Invoke invoke;
    // The command takes `keldingIds` as one comma-separated string, as in the table above; here it
    // is a list of numbers, while every other argument is well formed.
    auto r = invoke("characters_skills",
                    {{"host", gw.host()}, {"token", "tok"}, {"nation", 4}, {"keldingIds", {1, 2, 7, 8}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("invalid args `keldingIds` for command `characters_skills`"), std::string::npos) << r.err;
    // The host given was a live gateway, so an empty record shows that the arguments were checked
    // before any request went out.
    EXPECT_TRUE(gw.requests().empty());
}

}  // namespace
