// The command bridge in the real window under Xvfb against what a gateway or a page may send: an answer with
// members named "__proto__" reaches the page as JSON.parse gives it, and a message over the size bound is refused
// before it is read while the largest loading image still goes through.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "host/rules.hpp"
#include "scenario.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using hosttest::Desktop;
using hosttest::scenario_dir;
using hosttest::Session;
using hosttest::TestHandle;
using testing_support::FakeGateway;
using testing_support::FakeReply;
using testing_support::write_file;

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

// What the scenario saw, its lines holding `report`, goes to the record.
void expect_scenario_passes(const std::string& name, const char* report) {
    Desktop desktop(1920, 1080, false);
    hosttest::expect_scenario_passes(desktop, name, report);
}

TEST(HostBridge, AnswersReachThePageByJsonRules) { expect_scenario_passes("JsonAnswers", "the page holds"); }

// Two windows, so that the refusals and the largest image, each a few hundred megabytes through the page, run side
// by side.
TEST(HostBridge, RefusesOversizeMessagesUnread) { expect_scenario_passes("MessageSize", "message size:"); }

TEST(HostBridge, TakesTheLargestLoadingImage) { expect_scenario_passes("LargestLoadingImage", "message size:"); }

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

    // A page that could not start says why: the reason reaches the log, cut short, and only the first reports of a
    // run, so a page gone wrong cannot fill the log.
    const util::Json reported = s.js(R"(
        const answers = [];
        for (let i = 0; i < 8; i++) answers.push(await window.__QV_BRIDGE__.pageFailed('R' + i + 'x'.repeat(900)));
        return answers;)")
                                    .json();
    EXPECT_EQ(reported, util::Json(std::vector<util::Json>(8, nullptr))) << reported;
    const std::string log = testing_support::read_file(*util::app_home() / "launcher.log");
    const std::string cut(498, 'x');
    for (int i = 0; i < 8; ++i) {
        const std::string line = "page: start failed reason=\"R" + std::to_string(i) + cut + "\"\n";
        EXPECT_EQ(log.find(line) != std::string::npos, i < 5) << "report " << i << ": " << log;
    }
}

// ---- the largest loading image --------------------------------------------------------------------------------

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_chunk(std::string& png, const char* type, std::string_view data) {
    put_u32(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    png += body;
    put_u32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An RGBA picture of `side` x `side` random pixels, stored without compression in IDAT chunks of 8 KiB (as
// libpng writes them): the largest PNG an encoder makes of that many pixels.
std::string stored_png(std::uint32_t side) {
    std::string raw;
    raw.reserve(static_cast<std::size_t>(side) * (side * 4 + 1));
    std::mt19937 random(7);
    for (std::uint32_t y = 0; y < side; ++y) {
        raw += '\0';  // no filter
        for (std::uint32_t x = 0; x < side; ++x) {
            const std::uint32_t v = random();
            raw.append(reinterpret_cast<const char*>(&v), 4);
        }
    }
    uLongf size = compressBound(raw.size());
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0);
    z.resize(size);
    std::string header;
    put_u32(header, side);
    put_u32(header, side);
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    for (std::size_t i = 0; i < z.size(); i += 8192) put_chunk(png, "IDAT", std::string_view(z).substr(i, 8192));
    put_chunk(png, "IEND", "");
    return png;
}

// The longest time the main loop went without running its sources, from `start()` on.
class Stalls {
public:
    Stalls() { id_ = g_timeout_add(10, tick, this); }
    ~Stalls() { g_source_remove(id_); }
    Stalls(const Stalls&) = delete;
    Stalls& operator=(const Stalls&) = delete;
    void start() {
        last_ = g_get_monotonic_time();
        longest_ = 0;
    }
    [[nodiscard]] long long longest_ms() const { return longest_ / 1000; }

private:
    static gboolean tick(gpointer self) noexcept {
        auto* s = static_cast<Stalls*>(self);
        const gint64 now = g_get_monotonic_time();
        s->longest_ = std::max(s->longest_, now - s->last_);
        s->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint id_ = 0;
    gint64 last_ = 0;
    gint64 longest_ = 0;
};

// Each row leaves one message from the page; the answer is the bridge's (a rejection's text), or the raw envelope
// text of a message posted past the bridge, as a page script could.
struct SizeRow {
    const char* name;
    std::string make;  // script that sets window.__msg
    std::string send;  // script that answers what came back
    util::Json want;
};

const std::string kViaBridge =
    "try { return ['resolved', await window.__QV_BRIDGE__.invoke('save_loading_image', {data: window.__msg})]; }"
    "catch (e) { return ['rejected', e]; }";
const std::string kPastBridge =
    "const raw = await window.webkit.messageHandlers.qv.postMessage(window.__msg);"
    "return JSON.parse(raw).error;";

// Sends each row's message from a page of the app origin without the page's content policy (so it may fetch a
// served file), noting how long the main loop was held, and checks that the page and the host answer at once after.
void send_rows(const fs::path& dir, const std::vector<SizeRow>& rows) {
    TestHandle handle({"test_host"});
    Session s(handle, hosttest::scenario_window(dir));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.load_test_page("<!doctype html><title>test</title>"));
    Stalls stalls;
    for (const SizeRow& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(s.js(row.make + "return window.__msg.length;", 120000).ok);
        Session::spin_for(200);
        stalls.start();
        const auto answer = s.js(row.send, 240000);
        std::printf("message size: %s: the main loop was held at most %lld ms\n", row.name, stalls.longest_ms());
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.json(), row.want);
        ASSERT_TRUE(s.js("delete window.__msg; return 1;").ok);
        EXPECT_EQ(s.js("return (await window.__QV_BRIDGE__.invoke('menu_init', {})).found;").json(), true);
    }
}

// The game folder the loading image goes to.
fs::path game_clone() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home == nullptr) return {};
    fs::path clone = fs::path(data_home) / util::kAppDirName / "game";
    write_file(clone / "OrvaneMP.exe", "MZ");
    fs::create_directories(clone / util::kHookDir);
    return clone;
}

TEST(HostScenario, DISABLED_MessageSize) {
    const fs::path dir = scenario_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_FALSE(game_clone().empty());
    // The bound: the largest loading image (64 MiB of pixels and a 64th for its framing) in base64, and 64 KiB.
    const std::string cap = "90942124";
    const std::string too_large = "message too large for the launcher: more than 90942124 bytes";
    send_rows(dir, {
                       {"100 MB of base64 through the bridge", "window.__msg = 'A'.repeat(100 * 1000 * 1000);",
                        kViaBridge, util::Json::array({"rejected", too_large})},
                       {"one byte over the bound, past the bridge", "window.__msg = 'A'.repeat(" + cap + " + 1);",
                        kPastBridge, too_large},
                       {"fewer characters than the bound but more bytes",
                        "window.__msg = '\\u00e9'.repeat(" + cap + " / 2 + 1);", kPastBridge, too_large},
                       {"exactly the bound in bytes, in two-byte characters, read (and not JSON)",
                        "window.__msg = '\\u00e9'.repeat(" + cap + " / 2);", kPastBridge, "malformed bridge message"},
                       {"exactly the bound, read (and not JSON)", "window.__msg = 'A'.repeat(" + cap + ");",
                        kPastBridge, "malformed bridge message"},
                       {"no text at all", "window.__msg = {kind: 'invoke', cmd: 'menu_init', args: {}};", kPastBridge,
                        "malformed bridge message"},
                   });
}

TEST(HostScenario, DISABLED_LargestLoadingImage) {
    const fs::path dir = scenario_dir();
    ASSERT_FALSE(dir.empty());
    const fs::path clone = game_clone();
    ASSERT_FALSE(clone.empty());
    // The largest picture the back-end decodes (4096 x 4096 RGBA is exactly its bound), in its largest PNG form:
    // within the stated bound, and its message with it.
    constexpr std::uint32_t kSide = 4096;
    ASSERT_EQ(std::uint64_t{kSide} * kSide * 4, game_config::kMaxDecodedBytes);
    const std::string png = stored_png(kSide);
    EXPECT_LE(png.size(), 68157440U);
    const std::string b64 = util::b64_encode(png);
    EXPECT_LT(b64.size() + 100, 90942124U);
    const fs::path served = dir / "clone/game/Textures/loading.b64";
    write_file(served, b64);
    send_rows(dir,
              {{"the largest loading image",
                "window.__msg = await (await fetch(window.__QV_BRIDGE__.fileUrl('" + served.string() + "'))).text();",
                kViaBridge, util::Json::array({"resolved", nullptr})}});
    const fs::path bitmap = clone / util::kHookDir / util::kLoadingBmp;
    ASSERT_TRUE(fs::exists(bitmap));
    EXPECT_EQ(fs::file_size(bitmap), 54 + std::uint64_t{kSide} * kSide * 3);
}

}  // namespace
