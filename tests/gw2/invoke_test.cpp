// qv-invoke runs gateway commands through the real dispatcher: the fake gateway's reply comes out on
// standard output unchanged but for its key order; a mistyped argument is refused and sends nothing.
#include <gtest/gtest.h>

#include <string>

#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::FakeGateway;
using testing_support::FakeReply;

// The three directories sit under this instance's own temporary directory, so runs through one
// instance share them and two instances do not.
struct Invoke {
    testing_support::TempDir tmp;

    // The arguments travel as a single JSON text after the command name, so their types (4 against
    // "4") reach the program intact.
    testing_support::RunResult operator()(const std::string& command, const util::Json& args) const {
        std::map<std::string, std::string> env = {{"HOME", (tmp / "home").string()},
                                                  {"XDG_DATA_HOME", (tmp / "data").string()},
                                                  {"XDG_CONFIG_HOME", (tmp / "config").string()}};
        return testing_support::run_program({testing_support::qv_invoke_path().string(), command, args.dump()}, env,
                                            60);
    }
};

TEST(Gw2Invoke, RepliesComeOutWithSortedKeys) {
    FakeGateway gw;
    // Keys are out of order at both levels, so sorting has to reach nested objects: spirit, power
    // comes out as power, spirit.
    gw.route("GET", "/launcher/characters",
             FakeReply::json(R"({"characters":[{"nation":2,"name":"Kael","attributes":{"spirit":1,"power":4}}],)"
                             R"("ok":true,"active_nation":2})"));
    // The route is spelled with %20 while the case below passes `ab cd`, so the program has to
    // encode the space this way.
    gw.route("GET", "/career?name=ab%20cd", FakeReply::json(R"({"recent":[],"matches":0,"ok":true,"kd":1.5})"));
    gw.route("POST", "/party/leave", FakeReply::json(R"({"party":null,"ok":true,"invite":null})"));
    gw.route("GET", "/leaderboard", FakeReply::json(R"([{"wins":1,"name":"z"}])"));
    struct Case {
        const char* command;
        util::Json args;
        const char* out;
    };
    // The order counts: the checks after the loop find the characters_skills request by its index,
    // 4. That case has no route above and expects the support library's own reply.
    const Case cases[] = {
        {"characters_list",
         {{"host", gw.host()}, {"token", "tok"}},
         R"({"active_nation":2,"characters":[{"attributes":{"power":4,"spirit":1},"name":"Kael","nation":2}],"ok":true})"},
        {"career", {{"host", gw.host()}, {"name", "ab cd"}}, R"({"kd":1.5,"matches":0,"ok":true,"recent":[]})"},
        {"party_leave", {{"host", gw.host()}, {"token", "tok"}}, R"({"invite":null,"ok":true,"party":null})"},
        {"leaderboard", {{"host", gw.host()}}, R"([{"name":"z","wins":1}])"},
        {"characters_skills",
         {{"host", gw.host()}, {"token", "tok"}, {"nation", 4}, {"keldingIds", "1,2,7,8"}},
         testing_support::kGatewayReplySorted},
    };
    Invoke invoke;
    for (const Case& c : cases) {
        auto r = invoke(c.command, c.args);
        EXPECT_EQ(r.status, 0) << c.command << ": " << r.err;
        EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.command;
    }
    // One request per case is asserted before indexing, because reqs[4] on a shorter list would
    // read past its end.
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), std::size(cases));
    EXPECT_EQ(reqs[4].target, "/launcher/characters/skills");
    // The body holds only the command's own arguments, with keldingIds renamed to kelding_ids; the
    // token travels in the header instead.
    EXPECT_EQ(reqs[4].body, R"({"kelding_ids":"1,2,7,8","nation":4})");
    EXPECT_EQ(reqs[4].header_line("Authorization"), "Authorization: Bearer tok");
}

TEST(Gw2Invoke, MistypedArgumentIsRefused) {
    FakeGateway gw;
    Invoke invoke;
    // Here keldingIds is an array of numbers, where the test above passes the text "1,2,7,8".
    auto r = invoke("characters_skills",
                    {{"host", gw.host()}, {"token", "tok"}, {"nation", 4}, {"keldingIds", {1, 2, 7, 8}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("invalid args `keldingIds` for command `characters_skills`"), std::string::npos) << r.err;
    EXPECT_TRUE(gw.requests().empty());
}

}  // namespace
