// The command bridge in the real window under Xvfb against what a gateway may send: an answer with members named
// "__proto__" reaches the page as JSON.parse gives it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "desktop.hpp"
#include "scenario.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hosttest::Desktop;
using hosttest::Session;
using hosttest::TestHandle;
using testing_support::FakeGateway;
using testing_support::FakeReply;

// A gateway reply whose members are named "__proto__", written as the dispatcher writes it (keys sorted, compact).
constexpr const char* kProtoReply =
    R"({"__proto__":null,"friends":[{"__proto__":{"favorite":true,"name":"INHERITED"}}],"ok":true})";

// What the page holds: every object's prototype and own members, recursively (the same description the browser
// tests take of the harness's answer), beside the same of JSON.parse of the reply's text.
constexpr const char* kDescribe = R"(
    const shape = (v) => {
        if (v === null || typeof v !== 'object') return v;
        const p = Object.getPrototypeOf(v);
        const named = [[Object.prototype, 'Object'], [Array.prototype, 'Array'], [null, 'null']].find(([q]) => q === p);
        const proto = named ? named[1] : 'other';
        const keys = Reflect.ownKeys(v).filter((k) => !(proto === 'Array' && k === 'length'));
        return { proto, own: keys.map((k) => [String(k), shape(Object.getOwnPropertyDescriptor(v, k).value)]) };
    };
    const got = await window.__QV_BRIDGE__.invoke('friends_list', { host: HOST, token: 't' });
    let str;
    try { str = String(got); } catch (e) { str = 'throws ' + e; }
    return { got: shape(got), parsed: shape(JSON.parse(TEXT)), text: JSON.stringify(shape(got)), str,
             friendName: got.friends[0].name === undefined ? null : got.friends[0].name };)";

fs::path scenario_dir() {
    const char* d = std::getenv(hosttest::kScenarioDirVar);
    return d != nullptr ? fs::path(d) : fs::path();
}

void expect_scenario_passes(const std::string& name, const char* report) {
    Desktop desktop(1920, 1080, false);
    auto o = desktop.run_scenario(name);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("[  PASSED  ] 1 test"), std::string::npos) << o.output;
    // What the scenario saw, for the record.
    const std::regex line(std::string(report) + "[^\n]*");
    for (std::sregex_iterator it(o.output.begin(), o.output.end(), line), end; it != end; ++it) {
        std::printf("%s\n", it->str().c_str());
    }
}

TEST(HostBridge, AnswersReachThePageByJsonRules) { expect_scenario_passes("JsonAnswers", "the page holds"); }

TEST(HostScenario, DISABLED_JsonAnswers) {
    FakeGateway gw;
    gw.route("GET", "/friends/list", FakeReply::json(kProtoReply));
    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(scenario_dir()));
    ASSERT_TRUE(s.ready());
    std::string body = std::regex_replace(kDescribe, std::regex("HOST"), "'" + gw.host() + "'");
    body = std::regex_replace(body, std::regex("TEXT"), "'" + std::string(kProtoReply) + "'");
    const util::Json seen = s.js(body).json();
    std::printf("the page holds %s\n", seen["text"].get<std::string>().c_str());
    EXPECT_EQ(seen["got"], seen["parsed"]);
    EXPECT_EQ(seen["got"], util::Json::parse(R"({"proto": "Object", "own": [
        ["__proto__", null],
        ["friends", {"proto": "Array", "own": [["0", {"proto": "Object", "own": [
            ["__proto__", {"proto": "Object", "own": [["favorite", true], ["name", "INHERITED"]]}]]}]]}],
        ["ok", true]]})"));
    EXPECT_EQ(seen["str"], "[object Object]");
    EXPECT_EQ(seen["friendName"], nullptr) << "nothing inherited from a member";
}

}  // namespace
