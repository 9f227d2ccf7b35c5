// The HTTP client against the in-process fake server, and the URL, host and header rules as tables.
#include "util/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/fake_http_server.hpp"
#include "support/tls_server.hpp"

namespace {

namespace http = util::http;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using Fault = FakeReply::Fault;
using std::chrono::milliseconds;

http::Request at(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

TEST(HttpRules, Encodings) {
    struct Case {
        const char* in;
        const char* percent;
        const char* path;
        const char* form;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"~x.y_z-1", "~x.y_z-1", "~x.y_z-1", "%7Ex.y_z-1"},
        {"a b/\xC3\xA9", "a%20b%2F%C3%A9", "a%20b/%C3%A9", "a+b%2F%C3%A9"},
        {"+*&=?#%", "%2B%2A%26%3D%3F%23%25", "%2B%2A%26%3D%3F%23%25", "%2B*%26%3D%3F%23%25"},
        {"Textures/HD pack/\xFF.dds", "Textures%2FHD%20pack%2F%FF.dds", "Textures/HD%20pack/%FF.dds",
         "Textures%2FHD+pack%2F%FF.dds"},
        {"a//b/", "a%2F%2Fb%2F", "a//b/", "a%2F%2Fb%2F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::percent_encode(c.in), c.percent) << c.in;
        EXPECT_EQ(http::encode_path(c.in), c.path) << c.in;
        EXPECT_EQ(http::form_encode(c.in), c.form) << c.in;
    }
}

TEST(HttpRules, HostNormalisationAndValidation) {
    struct Case {
        const char* in;
        const char* normalized;
        bool valid;  // of the normalized host
    };
    const Case cases[] = {
        {"  192.0.2.7:8443/ ", "192.0.2.7:8443", true},
        {"h//", "h", true},
        {"\xE2\x80\x83h.example/\xC2\xA0", "h.example", true},  // em space, no-break space
        {"192.0.2.7/gw/", "192.0.2.7/gw", true},
        {"https://h", "https://h", true},  // not cleaned: unreachable, but changes nothing
        {"  //", "", false},
        {"/", "", false},
        {"h /x", "h /x", false},
        {"user@h", "user@h", false},
        {"h?x=1", "h?x=1", false},
        {"h#frag", "h#frag", false},
        {"h\\x", "h\\x", false},
        {"h\r\nX-Evil: 1", "h\r\nX-Evil: 1", false},
        {"h\tx", "h\tx", false},
        {"b\xC3\xBC"
         "cher.example",
         "b\xC3\xBC"
         "cher.example",
         true},
        {"h\xE2\x80\xA8x", "h\xE2\x80\xA8x", false},  // line separator inside
        {"h\xC2\x9Fx", "h\xC2\x9Fx", false},          // the last C1 control
        {"h\xC2\xA1x", "h\xC2\xA1x", true},           // the first character after them
        {"h\x1Fx", "h\x1Fx", false},
        {"h\x7Fx", "h\x7Fx", false},
        {"h!~x", "h!~x", true},
        {"h\xFFx", "h\xFFx", false},
    };
    for (const auto& c : cases) {
        std::string n = http::normalize_host(c.in);
        EXPECT_EQ(n, c.normalized) << c.in;
        EXPECT_EQ(http::valid_host(n), c.valid) << c.in;
    }
}

TEST(HttpRules, HeaderValues) {
    EXPECT_TRUE(http::valid_header_value(""));
    EXPECT_TRUE(http::valid_header_value("Bearer abc.DEF-123_~+/="));
    EXPECT_TRUE(http::valid_header_value("Bearer \xC3\xA9"));
    EXPECT_TRUE(http::valid_header_value(" ~ "));  // 0x20 and 0x7E, the edges of the printable range
    for (const char* bad : {"a\rb", "a\nb", "a\tb", "a\x7f", "\x1b[0m", "a\x1f", "\x01"}) {
        EXPECT_FALSE(http::valid_header_value(bad)) << bad;
    }
    EXPECT_FALSE(http::valid_header_value(std::string("a\0b", 3)));
}

TEST(HttpRules, LoopbackAndPlainHttpDecision) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LocalHost:8080", true},
        {"127.0.0.1", true},
        {"127.255.3.4:1", true},
        {"127.0.0.1/gw", true},
        {"[::1]", true},
        {"[::1]:8443", true},
        {"[0:0:0:0:0:0:0:1]", true},
        {"128.0.0.1", false},
        {"127.0.0", false},
        {"127.0.0.1.5", false},
        {"127.0.0.256", false},
        {"127.0.0.255", true},
        {"127.0.0.0", true},
        {"localhost:65535", true},
        {"localhost:65536", false},
        {"localhost:00080", true},    // five digits
        {"localhost:000080", false},  // six
        {"localhost:0", true},
        {"127.0.0.01", false},
        {"localhost.", false},
        {"localhost:", false},
        {"localhost:99999", false},
        {"localhost.example", false},
        {"mylocalhost", false},
        {"::1", false},
        {"[::2]", false},
        {"[::1", false},
        {"192.0.2.7", false},
        {"gateway.example", false},
        {"127.0.0.1.example", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::is_loopback_host(c.host), c.loopback) << c.host;
        // Public requests may always fall back; secret ones only on loopback.
        EXPECT_TRUE(http::may_use_plain_http(c.host, http::Carries::Public)) << c.host;
        EXPECT_EQ(http::may_use_plain_http(c.host, http::Carries::Secret), c.loopback) << c.host;
    }
}

TEST(HttpRules, RedirectTargetsJudgedByTheirOwnHost) {
    struct Case {
        const char* target;
        bool secret;      // followed by a request that carries a secret or fetches code
        bool for_public;  // followed by a public request
    };
    const Case cases[] = {
        {"https://gw.example/x", true, true},
        {"https://127.0.0.1:9/x", true, true},
        {"http://127.0.0.1:9/x", true, true},
        {"http://127.8.9.10/x", true, true},
        {"http://localhost/x", true, true},
        {"http://LOCALHOST:80/x", true, true},
        {"HTTP://127.0.0.1/x", true, true},
        {"http://[::1]:9/x", true, true},
        {"http://user@[::1]:9/x", true, true},
        {"http://gw.example/x", false, true},
        {"http://nowhere.invalid:9/x", false, true},
        {"http://127.0.0.1.example/x", false, true},
        {"http://127.0.0.1@evil.invalid/x", false, true},
        {"http://localhost.evil.invalid/x", false, true},
        {"http://192.0.2.7/x", false, true},
        {"http://[::2]/x", false, true},
        {"file:///etc/passwd", false, false},
        {"gopher://127.0.0.1/x", false, false},
        {"ftp://127.0.0.1/x", false, false},
        {"/relative", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::redirect_allowed(c.target, true), c.secret) << c.target;
        EXPECT_EQ(http::redirect_allowed(c.target, false), c.for_public) << c.target;
    }
}

class HttpClient : public ::testing::Test {
protected:
    FakeHttpServer srv_;
};

TEST_F(HttpClient, GetAndPostOnTheWire) {
    srv_.route("GET", "/a?x=1", FakeReply::text("hello", 200));
    srv_.route("POST", "/p", FakeReply::json(R"({"ok":true})", 201));
    http::Client c;
    http::Request get;
    get.url = srv_.url("/a?x=1");
    get.headers = {{"X-One", "1"}};
    auto r = c.perform(get);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->header("content-type"), "text/plain");

    http::Request post;
    post.method = "POST";
    post.url = srv_.url("/p");
    post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer "}};
    post.body = R"({"a":"\u00e9 b"})";
    r = c.perform(post);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);

    auto reqs = srv_.requests();
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/a?x=1");
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    EXPECT_EQ(reqs[0].header_line("X-One"), "X-One: 1");
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
    EXPECT_TRUE(reqs[0].body.empty());
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, post.body);
    EXPECT_EQ(reqs[1].header_line("Content-Type"), "Content-Type: application/json");
    EXPECT_EQ(reqs[1].header_line("Authorization"), "Authorization: Bearer ");
    EXPECT_FALSE(reqs[1].header("Expect").has_value());
    // One client, one connection.
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);
    EXPECT_EQ(srv_.connections(), 1U);
}

TEST_F(HttpClient, AnyStatusIsAReply) {
    srv_.route("GET", "/e", FakeReply::json(R"({"error":"busy"})", 500));
    http::Client c;
    auto r = c.perform(at(srv_.url("/e")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"error":"busy"})");
}

TEST_F(HttpClient, GzipIsDecoded) {
    std::string big(100000, 'q');
    FakeReply rep = FakeReply::text(big);
    rep.gzip = true;
    srv_.route("GET", "/z", rep);
    http::Client c;
    auto r = c.perform(at(srv_.url("/z")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, big);
    EXPECT_EQ(r->header("Content-Encoding"), "gzip");
}

TEST_F(HttpClient, EncodedPathReachesTheFile) {
    std::string target = "/launcher/files/" + http::encode_path("Textures/HD pack/caf\xC3\xA9.dds");
    EXPECT_EQ(target, "/launcher/files/Textures/HD%20pack/caf%C3%A9.dds");
    srv_.route("GET", target, FakeReply::text("dds"));
    http::Client c;
    auto r = c.perform(at(srv_.url(target)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "dds");
}

TEST_F(HttpClient, RedirectLimit) {
    for (int i = 0; i < 6; ++i) {
        srv_.route("GET", "/r" + std::to_string(i), FakeReply::redirect("/r" + std::to_string(i + 1)));
    }
    srv_.route("GET", "/r6", FakeReply::text("end"));
    http::Client c(http::Options{.max_redirects = 2});
    auto r = c.perform(at(srv_.url("/r4")));  // r4 -> r5 -> r6: two redirects
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "end");
    EXPECT_EQ(r->url, srv_.url("/r6"));
    r = c.perform(at(srv_.url("/r3")));  // three in a row: no reply
    EXPECT_FALSE(r);

    // The default follows four and fails on the fifth.
    http::Client d;
    EXPECT_TRUE(d.perform(at(srv_.url("/r2"))));
    EXPECT_FALSE(d.perform(at(srv_.url("/r1"))));
}

TEST_F(HttpClient, RedirectsOnlyToWebSchemes) {
    srv_.route("GET", "/f", FakeReply::redirect("file:///etc/passwd"));
    srv_.route("GET", "/g", FakeReply::redirect("gopher://127.0.0.1/x"));
    http::Client c;
    for (const char* t : {"/f", "/g"}) {
        auto r = c.perform(at(srv_.url(t)));
        EXPECT_FALSE(r) << t;
    }
    EXPECT_FALSE(c.perform(at("file:///etc/passwd")));
}

TEST_F(HttpClient, NoReplyFaultsFailAndBodyFaultsAreIncompleteReplies) {
    srv_.route("GET", "/close", FakeReply::failing(Fault::CloseWithoutReply));
    srv_.route("GET", "/bytes", FakeReply::failing(Fault::BadBytes));
    srv_.route("GET", "/hang", FakeReply::failing(Fault::Hang, milliseconds(3000)));
    FakeReply stall = FakeReply::text(std::string(1000, 's'));
    stall.fault = Fault::StallBody;
    stall.hang = milliseconds(3000);
    srv_.route("GET", "/stall", stall);
    srv_.route("GET", "/badgz", FakeReply::failing(Fault::BadGzip));
    http::Client c(http::Options{.timeout = milliseconds(400)});

    for (const char* t : {"/close", "/bytes", "/hang"}) {
        auto start = std::chrono::steady_clock::now();
        auto r = c.perform(at(srv_.url(t)));
        EXPECT_FALSE(r) << t;
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500)) << t;
    }
    for (const char* t : {"/stall", "/badgz"}) {
        auto r = c.perform(at(srv_.url(t)));
        ASSERT_TRUE(r) << t << ": " << r.error();
        EXPECT_EQ(r->status, 200) << t;
        EXPECT_FALSE(r->complete) << t;
    }
    EXPECT_FALSE(c.perform(at("http://127.0.0.1:" + std::to_string(testing_support::closed_port()) + "/")));
}

TEST_F(HttpClient, BodyLimitAndSink) {
    srv_.route("GET", "/big", FakeReply::text(std::string(5000, 'b')));
    http::Client c;
    http::Request req = at(srv_.url("/big"));
    req.max_body = 4096;
    auto r = c.perform(req);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->complete);

    std::string got;
    http::Request sink = at(srv_.url("/big"));
    sink.on_body = [&](std::string_view chunk) {
        got.append(chunk);
        return true;
    };
    r = c.perform(sink);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->complete);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(got, std::string(5000, 'b'));

    sink.on_body = [](std::string_view) { return false; };
    r = c.perform(sink);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->complete);

    // The bound holds for a sink too: it never gets a byte past it.
    got.clear();
    sink.on_body = [&](std::string_view chunk) {
        got.append(chunk);
        return true;
    };
    for (std::uint64_t limit : {4999, 5000}) {
        got.clear();
        sink.max_body = limit;
        r = c.perform(sink);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->complete, limit == 5000) << limit;
        EXPECT_EQ(r->over_limit, limit < 5000) << limit;
        EXPECT_LE(got.size(), limit);
    }
    // An error reply's body is not the body the sink waits for.
    srv_.route("GET", "/gone", FakeReply::text("an error page", 404));
    got.clear();
    sink.url = srv_.url("/gone");
    r = c.perform(sink);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_FALSE(r->complete);
    EXPECT_TRUE(got.empty()) << got;
}

TEST_F(HttpClient, RequestsThatWouldChangeOnTheWireAreNeverSent) {
    http::Client c;
    for (const std::string& v : {std::string("t\r\nX-Injected: 1"), std::string("t\n"), std::string("t\0x", 3)}) {
        http::Request req = at(srv_.url("/x"));
        req.headers = {{"Authorization", "Bearer " + v}};
        EXPECT_FALSE(c.perform(req));
    }
    http::Request bad_name = at(srv_.url("/x"));
    bad_name.headers = {{"X-A: b\r\nX-C", "d"}};
    EXPECT_FALSE(c.perform(bad_name));
    EXPECT_FALSE(c.perform(at(srv_.url("/x y"))));
    EXPECT_FALSE(c.perform(at(srv_.url("/x\r\nHost: evil"))));
    EXPECT_TRUE(srv_.requests().empty());
}

TEST_F(HttpClient, HttpsFirstThenHttpOnLoopback) {
    srv_.route("POST", "/session/logout", FakeReply::json("{}"));
    http::Client c;
    for (auto what : {http::Carries::Public, http::Carries::Secret}) {
        srv_.clear_requests();
        http::Request req;
        req.method = "POST";
        req.body = "{}";
        auto f = http::fetch_https_first(c, srv_.host(), "/session/logout", req, what);
        ASSERT_TRUE(f.result) << f.result.error();
        EXPECT_EQ(f.scheme, "http");
        EXPECT_EQ(f.result->body, "{}");
        ASSERT_EQ(srv_.requests().size(), 1U);
        EXPECT_EQ(srv_.requests()[0].body, "{}");
    }
    EXPECT_EQ(srv_.tls_attempts(), 2U);  // each https attempt reached the port and failed at once

    // A host that would change the request: nothing goes out, not even the TLS attempt.
    srv_.clear_requests();
    auto f = http::fetch_https_first(c, srv_.host() + "@evil", "/x", {}, http::Carries::Public);
    EXPECT_FALSE(f.result);
    EXPECT_TRUE(srv_.requests().empty());
    EXPECT_EQ(srv_.tls_attempts(), 2U);

    // `usable` refusing the only reply leaves it as the outcome.
    srv_.route("GET", "/status", FakeReply::json("{}", 503));
    f = http::fetch_https_first(c, srv_.host(), "/status", {}, http::Carries::Public,
                                [](const http::Reply& r) { return r.status < 400; });
    ASSERT_TRUE(f.result);
    EXPECT_EQ(f.result->status, 503);
}

// The configured host is loopback, so an http repeat is allowed; a redirect's target is judged on its own. A
// name under .invalid is mapped onto a second local server, so a connection made to it would show.
TEST_F(HttpClient, RedirectToAnotherHostOverHttpIsRefusedBeforeConnecting) {
    FakeHttpServer other;
    other.route("GET", "/x", FakeReply::text("reached"));
    const std::string far = "nowhere.invalid:" + std::to_string(other.port());
    srv_.route("GET", "/far", FakeReply::redirect("http://" + far + "/x"));
    srv_.route("GET", "/sneaky", FakeReply::redirect("http://127.0.0.1@" + far + "/x"));
    srv_.route("GET", "/near", FakeReply::redirect(other.url("/x")));
    srv_.route("GET", "/relative", FakeReply::redirect("/here"));
    srv_.route("GET", "/here", FakeReply::text("here"));
    http::Client c;
    c.resolve_for_tests(far + ":127.0.0.1");

    for (const char* t : {"/far", "/sneaky"}) {
        http::Request secret = at(srv_.url(t));
        secret.https_only_redirects = true;
        auto r = c.perform(secret);
        ASSERT_FALSE(r) << t;
        EXPECT_NE(r.error().find("refused: a redirect to \"http://"), std::string::npos) << t << ": " << r.error();
    }
    EXPECT_EQ(other.connections(), 0U);

    // Loopback targets are followed, given absolutely or relatively.
    http::Request near = at(srv_.url("/near"));
    near.https_only_redirects = true;
    auto r = c.perform(near);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "reached");
    http::Request relative = at(srv_.url("/relative"));
    relative.https_only_redirects = true;
    r = c.perform(relative);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "here");

    // A public request still follows the far redirect: the refusal above was the rule, not the mapping.
    const std::size_t before = other.connections();
    r = c.perform(at(srv_.url("/far")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "reached");
    EXPECT_EQ(other.connections(), before + 1);

    // The https-first helper marks secret requests so: the far redirect is refused after the http repeat too.
    auto f = http::fetch_https_first(c, srv_.host(), "/far", {}, http::Carries::Secret);
    EXPECT_FALSE(f.result);
    EXPECT_EQ(f.scheme, "http");
    EXPECT_EQ(other.connections(), before + 1);
}

// A body is read only to its cap, decoded bytes counted, whatever the sender claims or streams.
TEST_F(HttpClient, BodyCapHoldsAgainstGzipBombsAndEndlessBodies) {
    FakeReply bomb;
    bomb.gzip_zeros = std::uint64_t{1} << 30;
    srv_.route("GET", "/bomb", bomb);
    FakeReply endless = FakeReply::text("{}");
    endless.filler = std::uint64_t{1} << 30;
    srv_.route("GET", "/endless", endless);
    FakeReply small;
    small.gzip_zeros = 3U << 20;
    srv_.route("GET", "/small", small);
    http::Client c;
    for (const char* t : {"/bomb", "/endless"}) {
        http::Request req = at(srv_.url(t));
        req.max_body = 1U << 20;
        auto start = std::chrono::steady_clock::now();
        auto r = c.perform(req);
        ASSERT_TRUE(r) << t << ": " << r.error();
        EXPECT_FALSE(r->complete) << t;
        EXPECT_TRUE(r->over_limit) << t;
        EXPECT_LE(r->body.size(), std::size_t{1} << 20) << t;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << t;
    }
    // Within its cap the same kind of stream decodes whole: the bomb is a real gzip stream.
    http::Request req = at(srv_.url("/small"));
    req.max_body = 4U << 20;
    auto r = c.perform(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->complete) << r->error;
    EXPECT_EQ(r->body, std::string(3U << 20, '\0'));

    // A sink that throws ends the transfer like one that refuses; nothing unwinds through the client.
    http::Request sink = at(srv_.url("/endless"));
    sink.on_body = [](std::string_view) -> bool { throw std::runtime_error("sink broke"); };
    r = c.perform(sink);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->complete);
    EXPECT_FALSE(r->over_limit);
}

// The bound is on decoded bytes, kept or handed to a sink alike: a body exactly at it is whole, one byte more
// breaks off before the byte past it is held anywhere.
TEST_F(HttpClient, BodyBoundExactlyAtTheLimitAndOnePast) {
    const std::string body(5000, 'b');
    srv_.route("GET", "/plain", FakeReply::text(body));
    FakeReply zipped = FakeReply::text(body);
    zipped.gzip = true;  // some 30 bytes on the wire
    srv_.route("GET", "/zipped", zipped);
    struct Case {
        const char* target;
        std::uint64_t limit;
        bool sink;
        bool whole;
    };
    const Case cases[] = {
        {"/plain", 4999, false, false},  {"/plain", 5000, false, true},  {"/plain", 5001, false, true},
        {"/plain", 4999, true, false},   {"/plain", 5000, true, true},   {"/plain", 5001, true, true},
        {"/zipped", 4999, false, false}, {"/zipped", 5000, false, true}, {"/zipped", 4999, true, false},
        {"/zipped", 5000, true, true},   {"/plain", 0, false, false},    {"/plain", 0, true, false},
    };
    http::Client c;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.target) + (k.sink ? " into a sink, limit " : ", limit ") + std::to_string(k.limit));
        std::string got;
        http::Request req = at(srv_.url(k.target));
        req.max_body = k.limit;
        if (k.sink) {
            req.on_body = [&](std::string_view chunk) {
                got.append(chunk);
                return true;
            };
        }
        auto r = c.perform(req);
        ASSERT_TRUE(r) << r.error();
        const std::string& held = k.sink ? got : r->body;
        EXPECT_EQ(r->complete, k.whole);
        EXPECT_EQ(r->over_limit, !k.whole);
        EXPECT_LE(held.size(), k.limit);
        if (k.whole) {
            EXPECT_EQ(held, body);
        } else {
            EXPECT_EQ(r->error, "reply body over the size limit");
        }
    }
}

// The bound is on the sum of the pieces a body arrives in, not on each piece: twelve bytes in writes of four pass
// a bound of ten only in their sum, and break off there, kept or handed to a sink alike.
TEST_F(HttpClient, BodyBoundAddsUpThePiecesABodyArrivesIn) {
    FakeReply pieces = FakeReply::text("abcdefghijkl");
    pieces.trickle = 4;
    srv_.route("GET", "/pieces", pieces);
    struct Case {
        std::uint64_t limit;
        bool sink;
        bool whole;
    };
    const Case cases[] = {
        {10, false, false}, {10, true, false}, {11, true, false}, {12, false, true}, {12, true, true},
    };
    http::Client c;
    for (const Case& k : cases) {
        SCOPED_TRACE((k.sink ? "into a sink, limit " : "kept, limit ") + std::to_string(k.limit));
        std::string got;
        int calls = 0;
        http::Request req = at(srv_.url("/pieces"));
        req.max_body = k.limit;
        if (k.sink) {
            req.on_body = [&](std::string_view chunk) {
                ++calls;
                got.append(chunk);
                return true;
            };
        }
        auto r = c.perform(req);
        ASSERT_TRUE(r) << r.error();
        const std::string& held = k.sink ? got : r->body;
        EXPECT_EQ(r->complete, k.whole);
        EXPECT_EQ(r->over_limit, !k.whole);
        EXPECT_LE(held.size(), k.limit);
        if (k.whole) {
            EXPECT_EQ(held, "abcdefghijkl");
            // The body did come in pieces: otherwise this case would show nothing of the sum.
            if (k.sink) {
                EXPECT_GE(calls, 2);
            }
        } else {
            EXPECT_EQ(r->error, "reply body over the size limit");
        }
    }
}

// A sink is fed the body of a reply below 400 only: 399 is still an answer, 400 already an error page.
TEST_F(HttpClient, SinkTakesBodiesBelowStatus400Only) {
    const std::pair<int, bool> cases[] = {{200, true}, {399, true}, {400, false}, {404, false}, {500, false}};
    http::Client c;
    for (const auto& [status, fed] : cases) {
        SCOPED_TRACE(status);
        const std::string target = "/s" + std::to_string(status);
        srv_.route("GET", target, FakeReply::text("page of " + std::to_string(status), status));
        std::string got;
        http::Request req = at(srv_.url(target));
        req.on_body = [&](std::string_view chunk) {
            got.append(chunk);
            return true;
        };
        auto r = c.perform(req);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->complete, fed);
        EXPECT_EQ(got, fed ? "page of " + std::to_string(status) : std::string());
    }
}

// What a redirect's reply said is not the answer: only the final reply's status, headers and address are.
TEST_F(HttpClient, AnswerCarriesOnlyTheFinalRepliesHeaders) {
    FakeReply hop = FakeReply::redirect("/second");
    hop.headers.emplace_back("X-Hop", "first");
    hop.headers.emplace_back("Retry-After", "120");
    FakeReply second = FakeReply::redirect("/last", 307);
    second.headers.emplace_back("X-Hop", "second");
    FakeReply last = FakeReply::text("end");
    last.headers.emplace_back("X-Final", "yes");
    srv_.route("GET", "/first", hop);
    srv_.route("GET", "/second", second);
    srv_.route("GET", "/last", last);
    http::Client c;
    auto r = c.perform(at(srv_.url("/first")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "end");
    EXPECT_EQ(r->url, srv_.url("/last"));
    EXPECT_EQ(r->header("X-Final"), "yes");
    EXPECT_FALSE(r->header("X-Hop").has_value());
    EXPECT_FALSE(r->header("Retry-After").has_value());
    EXPECT_FALSE(r->header("Location").has_value());
}

// A reply arrived only when a final reply's headers were read whole; each way the rest can fail is tried.
TEST_F(HttpClient, EachWayABodyBreaksIsAnIncompleteReplyAndEveryEarlierOneNoReply) {
    FakeReply stall_long = FakeReply::text(std::string(1000, 's'));
    stall_long.fault = Fault::StallBody;
    stall_long.hang = milliseconds(3000);
    FakeReply cut_short = stall_long;
    cut_short.hang = milliseconds(50);
    FakeReply headers_cut = FakeReply::text("never");
    headers_cut.fault = Fault::StallHeaders;
    headers_cut.hang = milliseconds(50);
    FakeReply headers_stall = headers_cut;
    headers_stall.hang = milliseconds(3000);
    srv_.route("GET", "/stall-long", stall_long);
    srv_.route("GET", "/cut-short", cut_short);
    srv_.route("GET", "/headers-cut", headers_cut);
    srv_.route("GET", "/headers-stall", headers_stall);
    srv_.route("GET", "/badgz", FakeReply::failing(Fault::BadGzip));
    srv_.route("GET", "/big", FakeReply::text(std::string(5000, 'b')));
    srv_.route("GET", "/hang", FakeReply::failing(Fault::Hang, milliseconds(3000)));
    srv_.route("GET", "/to-hang", FakeReply::redirect("/hang"));
    srv_.route("GET", "/to-headers-stall", FakeReply::redirect("/headers-stall"));
    srv_.route("GET", "/to-stall", FakeReply::redirect("/stall-long"));
    struct Case {
        const char* target;
        bool reply;  // an incomplete reply; otherwise no reply at all
        bool limit;
        bool refusing_sink;
    };
    const Case cases[] = {
        {"/stall-long", true, false, false},         // the time ran out in the body
        {"/cut-short", true, false, false},          // the connection closed in the body
        {"/badgz", true, false, false},              // the body does not decode
        {"/big", true, true, false},                 // the body is over its bound
        {"/big", true, false, true},                 // the sink refused it
        {"/to-stall", true, false, false},           // the final reply after a redirect broke off
        {"/headers-cut", false, false, false},       // closed before the headers ended
        {"/headers-stall", false, false, false},     // the time ran out in the headers
        {"/to-hang", false, false, false},           // a redirect was read, its target never answered
        {"/to-headers-stall", false, false, false},  // a redirect was read, its target's headers never ended
    };
    http::Client c(http::Options{.timeout = milliseconds(400)});
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.target) + (k.limit ? " over its bound" : "") + (k.refusing_sink ? " refused" : ""));
        http::Request req = at(srv_.url(k.target));
        if (k.limit) req.max_body = 4096;
        if (k.refusing_sink) req.on_body = [](std::string_view) { return false; };
        auto r = c.perform(req);
        ASSERT_EQ(static_cast<bool>(r), k.reply) << (r ? "status " + std::to_string(r->status) : r.error());
        if (!r) continue;
        EXPECT_EQ(r->status, 200);
        EXPECT_FALSE(r->complete);
        EXPECT_EQ(r->over_limit, k.limit);
        if (k.limit) {
            EXPECT_EQ(r->error, "reply body over the size limit");
        }
        if (k.refusing_sink) {
            EXPECT_EQ(r->error, "body refused");
        }
    }
}

// The time limit belongs to each request, not to the client: requests made one after the other on the same
// client each get all of it, and the connect limit bounds only the connection, never a slow reply.
TEST_F(HttpClient, EachRequestGetsItsWholeTimeLimit) {
    FakeReply slow = FakeReply::text("slow");
    slow.delay = milliseconds(300);
    srv_.route("GET", "/slow", slow);
    http::Client c(http::Options{.timeout = milliseconds(1000), .connect_timeout = milliseconds(200)});
    for (int i = 0; i < 4; ++i) {  // 1.2 s in all, more than one limit
        auto r = c.perform(at(srv_.url("/slow")));
        ASSERT_TRUE(r) << i << ": " << r.error();
        EXPECT_EQ(r->body, "slow") << i;
    }
    // A server that accepts and never finishes the TLS handshake is given up on after the connect limit.
    testing_support::SilentListener silent;
    http::Client bounded(http::Options{.timeout = milliseconds(20000), .connect_timeout = milliseconds(300)});
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(bounded.perform(at("https://" + silent.host() + "/")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// https first; an http repeat only where the rule allows it. A name under .invalid is mapped onto the local
// server, so the host is not loopback while the requests still arrive here.
TEST_F(HttpClient, PlainRepeatOnlyForPublicRequestsToAFarHost) {
    srv_.route("POST", "/x", FakeReply::json("{}"));
    const std::string far = "gw.invalid:" + std::to_string(srv_.port());
    struct Case {
        http::Carries what;
        bool far_host;
        bool repeated;
    };
    const Case cases[] = {
        {http::Carries::Public, true, true},
        {http::Carries::Secret, true, false},
        {http::Carries::Public, false, true},
        {http::Carries::Secret, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.what == http::Carries::Secret ? "secret" : "public") +
                     (k.far_host ? " to a far host" : " to loopback"));
        srv_.clear_requests();
        const std::size_t tls_before = srv_.tls_attempts();
        http::Client c;
        c.resolve_for_tests(far + ":127.0.0.1");
        http::Request req;
        req.method = "POST";
        req.headers = {{"Authorization", "Bearer t0ken"}};
        req.body = "{}";
        auto f = http::fetch_https_first(c, k.far_host ? far : srv_.host(), "/x", req, k.what);
        EXPECT_EQ(srv_.tls_attempts(), tls_before + 1);
        EXPECT_EQ(static_cast<bool>(f.result), k.repeated);
        EXPECT_EQ(f.scheme, k.repeated ? "http" : "https");
        EXPECT_EQ(srv_.requests().size(), k.repeated ? 1U : 0U);
    }
}

// Over TLS: a trusted certificate answers, a rogue one is no reply; an https reply that `usable` rejects is
// repeated over http; a strict request never leaves https, not even for a loopback redirect.
TEST_F(HttpClient, TlsVerifiedAndStrictRequestsStayOnHttps) {
    const auto& pki = testing_support::test_pki();
    testing_support::TlsServer tls(srv_.port(), pki.server_cert, pki.server_key);
    testing_support::TlsServer rogue(srv_.port(), pki.rogue_cert, pki.rogue_key);
    srv_.route("GET", "/ok", FakeReply::text("the page"));
    srv_.route("GET", "/busy", FakeReply::json("{}", 503));
    srv_.route("GET", "/down", FakeReply::redirect(srv_.url("/ok")));
    http::Client c;
    c.trust_ca_file_for_tests(pki.ca_cert.string());

    auto r = c.perform(at(tls.url("/ok")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "the page");
    EXPECT_EQ(tls.handshakes(), 1U);
    EXPECT_FALSE(c.perform(at(rogue.url("/ok"))));

    // `usable` decides between the https reply and the repeat.
    const std::string host = "127.0.0.1:" + std::to_string(tls.port());
    const std::size_t before = srv_.requests().size();
    auto busy = [](const http::Reply& rep) { return rep.status < 400; };
    auto f = http::fetch_https_first(c, host, "/busy", {}, http::Carries::Public);
    ASSERT_TRUE(f.result) << f.result.error();
    EXPECT_EQ(f.scheme, "https");
    EXPECT_EQ(f.result->status, 503);
    f = http::fetch_https_first(c, host, "/busy", {}, http::Carries::Public, busy);
    EXPECT_EQ(f.scheme, "http");  // the repeat went to the TLS port in plain text and got nothing
    EXPECT_FALSE(f.result);
    f = http::fetch_https_first(c, host, "/ok", {}, http::Carries::Public, busy);
    ASSERT_TRUE(f.result) << f.result.error();
    EXPECT_EQ(f.scheme, "https");
    EXPECT_EQ(srv_.requests().size(), before + 3);

    http::Request strict = at(srv_.url("/ok"));
    strict.https_strict = true;
    EXPECT_FALSE(c.perform(strict));
    EXPECT_EQ(srv_.requests().size(), before + 3) << "a strict request went out over http";
    strict.url = tls.url("/down");
    r = c.perform(strict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refused: a redirect to an address that isn't allowed");
    EXPECT_EQ(srv_.requests().size(), before + 4) << "the redirect itself came, its http target must not";
    // Without `https_strict` the same loopback redirect is followed.
    http::Request loose = at(tls.url("/down"));
    loose.https_only_redirects = true;
    r = c.perform(loose);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "the page");
}

}  // namespace
