// Friends, invitations, parties, ranked play and records, characters: the exact request each command sends
// to the fake gateway, the reply handed on parsed and sorted, and the arguments refused before sending.
#include <gtest/gtest.h>

#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::FakeGateway;
using testing_support::kGatewayReplySorted;
using testing_support::run_command;

struct Case {
    const char* command;
    const char* args;  // JSON without "host": the fake gateway's host is added
    const char* method;
    const char* target;
    const char* token;  // the bearer token, or nullptr for no Authorization header at all
    const char* body;   // the exact body, or nullptr for none (a GET)
};

void check(const Case* begin, const Case* end) {
    FakeGateway gw;
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(std::string(c->command) + " " + c->args);
        gw.clear_requests();
        util::Json args = util::Json::parse(c->args);
        args["host"] = gw.host();
        lib::Answer a = run_command(c->command, args);
        EXPECT_TRUE(a.resolved);
        EXPECT_EQ(a.text, kGatewayReplySorted);
        auto reqs = gw.requests();
        ASSERT_EQ(reqs.size(), 1u);
        const auto& r = reqs[0];
        EXPECT_EQ(r.method, c->method);
        EXPECT_EQ(r.target, c->target);
        if (c->token) {
            EXPECT_EQ(r.header_line("Authorization"), std::string("Authorization: Bearer ") + c->token);
        } else {
            EXPECT_FALSE(r.header_line("Authorization").has_value());
        }
        if (c->body) {
            EXPECT_EQ(r.body, c->body);
            EXPECT_EQ(r.header_line("Content-Type"), "Content-Type: application/json");
        } else {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.header_line("Content-Type").has_value());
        }
    }
}

TEST(SocialCommands, Friends) {
    const Case cases[] = {
        {"friends_list", R"({"token":"t"})", "GET", "/friends/list", "t", nullptr},
        {"friends_recent", R"({"token":""})", "GET", "/friends/recent", "", nullptr},
        {"friend_request", R"({"token":"t","to":" Kai "})", "POST", "/friends/request", "t", R"({"to":" Kai "})"},
        {"friend_cancel", R"({"token":"t","to":""})", "POST", "/friends/cancel", "t", R"({"to":""})"},
        {"friend_respond", R"({"token":"t","from":"Kai","accept":false})", "POST", "/friends/respond", "t",
         R"({"accept":false,"from":"Kai"})"},
        {"friend_remove", R"({"token":"t","who":"Kai"})", "POST", "/friends/remove", "t", R"({"who":"Kai"})"},
        {"friend_block", R"({"token":"t","who":"Kai"})", "POST", "/friends/block", "t", R"({"who":"Kai"})"},
        {"friend_unblock", R"({"token":"t","who":"Kai"})", "POST", "/friends/unblock", "t", R"({"who":"Kai"})"},
        {"friend_favorite", R"({"token":"t","who":"Kai","on":true})", "POST", "/friends/favorite", "t",
         R"({"on":true,"who":"Kai"})"},
        {"friend_nickname", R"({"token":"t","who":"Kai","nickname":""})", "POST", "/friends/nickname", "t",
         R"({"nickname":"","who":"Kai"})"},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(SocialCommands, Invitations) {
    const Case cases[] = {
        {"invite_send", R"({"token":"t","to":"Kai","room":"R1","size":4})", "POST", "/invites/send", "t",
         R"({"room_code":"R1","size":4,"to":"Kai"})"},
        {"invite_send", R"({"token":"t","to":"Kai","room":"","size":0})", "POST", "/invites/send", "t",
         R"({"room_code":"","size":0,"to":"Kai"})"},
        {"invite_send", R"({"token":"t","to":"Kai","room":"x","size":4294967295})", "POST", "/invites/send", "t",
         R"({"room_code":"x","size":4294967295,"to":"Kai"})"},
        {"invite_respond", R"({"token":"t","from":"Kai","accept":false})", "POST", "/invites/respond", "t",
         R"({"accept":false,"from":"Kai"})"},
        {"invite_cancel", R"({"token":"t","to":"Kai"})", "POST", "/invites/cancel", "t", R"({"to":"Kai"})"},
        {"invite_outgoing", R"({"token":"t"})", "GET", "/invites/outgoing", "t", nullptr},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(SocialCommands, Parties) {
    const Case cases[] = {
        {"party_create", R"({"token":"t","size":4})", "POST", "/party/create", "t", R"({"size":4})"},
        {"party_get", R"({"token":"t"})", "GET", "/party/get", "t", nullptr},
        {"party_invite", R"({"token":"t","to":" Kai"})", "POST", "/party/invite", "t", R"({"to":" Kai"})"},
        {"party_join", R"({"token":"t","party":"p-9"})", "POST", "/party/join", "t", R"({"party_id":"p-9"})"},
        {"party_kick", R"({"token":"t","who":"Kai"})", "POST", "/party/kick", "t", R"({"who":"Kai"})"},
        {"party_leave", R"({"token":"t"})", "POST", "/party/leave", "t", "{}"},
        {"party_ready", R"({"token":"t","ready":true})", "POST", "/party/ready", "t", R"({"ready":true})"},
        {"party_start", R"({"token":""})", "POST", "/party/start", "", "{}"},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(SocialCommands, RankedAndRecords) {
    const Case cases[] = {
        {"ranked_queue", R"({"token":"t","mode":""})", "POST", "/ranked/queue", "t", R"({"mode":""})"},
        {"ranked_cancel", R"({"token":"t"})", "POST", "/ranked/cancel", "t", "{}"},
        {"ranked_status", R"({"token":"t"})", "GET", "/ranked/status", "t", nullptr},
        {"ranked_me", R"({"token":"t","mode":"1v1"})", "GET", "/ranked/me?mode=1v1", "t", nullptr},
        {"ranked_leaderboard", R"({"mode":""})", "GET", "/ranked/leaderboard?mode=", nullptr, nullptr},
        {"leaderboard", "{}", "GET", "/leaderboard", nullptr, nullptr},
        {"career", R"({"name":"ab cd"})", "GET", "/career?name=ab%20cd", nullptr, nullptr},
        {"career", R"({"name":"a&b=c#d?e/f+g"})", "GET", "/career?name=a%26b%3Dc%23d%3Fe%2Ff%2Bg", nullptr, nullptr},
        {"career", R"({"name":"Ren\u00e9-._~9"})", "GET", "/career?name=Ren%C3%A9-._~9", nullptr, nullptr},
        {"matches_recent", R"({"name":"ab cd"})", "GET", "/matches/recent?name=ab%20cd", nullptr, nullptr},
        {"match_replay", R"({"uid":"m/42"})", "GET", "/match/m%2F42/replay", nullptr, nullptr},
        {"match_replay", R"({"uid":""})", "GET", "/match//replay", nullptr, nullptr},
        {"xp_rates", "{}", "GET", "/launcher/xp-rates", nullptr, nullptr},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(SocialCommands, Characters) {
    const Case cases[] = {
        {"characters_list", R"({"token":"t"})", "GET", "/launcher/characters", "t", nullptr},
        {"character_create", R"({"token":"t","nation":2,"name":" Ash "})", "POST", "/launcher/characters", "t",
         R"({"name":" Ash ","nation":2})"},
        {"character_rename", R"({"token":"t","nation":3,"name":""})", "POST", "/launcher/characters/rename", "t",
         R"({"name":"","nation":3})"},
        {"character_select", R"({"token":"t","nation":1})", "POST", "/launcher/characters/select", "t",
         R"({"nation":1})"},
        {"character_delete", R"({"token":"t","nation":-1})", "POST", "/launcher/characters/delete", "t",
         R"({"nation":-1})"},
        {"characters_attributes",
         R"({"token":"t","nation":4,"attributes":{"spirit":3,"power":5,"control":1,"toughness":2}})", "POST",
         "/launcher/characters/attributes", "t",
         R"({"attributes":{"control":1,"power":5,"spirit":3,"toughness":2},"nation":4})"},
        {"characters_attributes", R"({"token":"t","nation":4,"attributes":null})", "POST",
         "/launcher/characters/attributes", "t", R"({"attributes":null,"nation":4})"},
        {"characters_attributes", R"({"token":"t","nation":4,"attributes":[1,"x",{"b":1,"a":2}]})", "POST",
         "/launcher/characters/attributes", "t", R"({"attributes":[1,"x",{"a":2,"b":1}],"nation":4})"},
        {"characters_skills", R"({"token":"t","nation":4,"keldingIds":"1,2,7,8"})", "POST",
         "/launcher/characters/skills", "t", R"({"kelding_ids":"1,2,7,8","nation":4})"},
        {"characters_skill_rank", R"({"token":"t","nation":4,"family":7})", "POST", "/launcher/characters/skill-rank",
         "t", R"({"family":7,"nation":4})"},
        {"kelding_families", "{}", "GET", "/launcher/kelding-families", nullptr, nullptr},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(SocialCommands, MistypedArgumentsSendNothing) {
    FakeGateway gw;
    const std::pair<const char*, const char*> cases[] = {
        {"party_create", R"({"token":"t","size":-1})"},
        {"party_create", R"({"token":"t","size":2.5})"},
        {"invite_send", R"({"token":"t","to":"k","room":"r","size":4294967296})"},
        {"invite_send", R"({"token":"t","to":"k","room":"r","size":"4"})"},
        {"character_delete", R"({"token":"t","nation":1.5})"},
        {"character_select", R"({"token":"t","nation":"1"})"},
        {"friend_respond", R"({"token":"t","from":"k","accept":"true"})"},
        {"friend_favorite", R"({"token":"t","who":"k","on":1})"},
        {"party_ready", R"({"token":"t","ready":null})"},
        {"characters_skills", R"({"token":"t","nation":4,"keldingIds":[1,2,7,8]})"},
        {"career", R"({"name":null})"},
        {"friends_list", "{}"},
        {"ranked_me", R"({"token":"t"})"},
    };
    for (const auto& [cmd, json] : cases) {
        util::Json args = util::Json::parse(json);
        args["host"] = gw.host();
        lib::Answer a = run_command(cmd, args);
        EXPECT_FALSE(a.resolved) << cmd << " " << json;
    }
    EXPECT_TRUE(gw.requests().empty());
}

TEST(SocialCommands, QvInvokeAnswersTheReplyWithSortedKeys) {
    FakeGateway gw;
    gw.route("GET", "/leaderboard", testing_support::FakeReply::json(R"([{"wins":3,"name":"Kai","rating":1500}])"));
    testing_support::TempDir home;
    std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                              {"XDG_DATA_HOME", (home / "data").string()},
                                              {"XDG_CONFIG_HOME", (home / "config").string()}};
    struct Run {
        std::string command;
        util::Json args;
        std::string out;
    };
    const Run runs[] = {
        {"leaderboard", {{"host", gw.host()}}, R"([{"name":"Kai","rating":1500,"wins":3}])"},
        {"friends_list", {{"host", gw.host()}, {"token", "t"}}, kGatewayReplySorted},
        {"party_leave", {{"host", gw.host() + "/"}, {"token", "t"}}, kGatewayReplySorted},
    };
    for (const auto& r : runs) {
        auto res = testing_support::run_program({testing_support::qv_invoke_path().string(), r.command, r.args.dump()},
                                                env, 60);
        EXPECT_EQ(res.status, 0) << r.command << ": " << res.err;
        EXPECT_EQ(res.out, r.out + "\n") << r.command;
    }
    EXPECT_EQ(gw.requests().size(), 3u);
}

}  // namespace
