// The version comparison and the release lookup over verified HTTPS against the local TLS server.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "update/update.hpp"

namespace {

using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::test_pki;
using testing_support::TlsServer;

TEST(VersionGt, Cases) {
    struct Case {
        const char* a;
        const char* b;
        bool gt;
    };
    // 21 digits are more than a 64-bit number can hold, as its largest value has 20.
    const std::string nines(21, '9');
    // Must stay alive as long as the table, which keeps only the pointer from `c_str()`.
    const std::string huge = "0.2." + nines;
    const Case cases[] = {
        {"0.2.10", "0.2.7", true},
        {"0.3", "0.2.7", true},
        {"0.2.7", "0.2.7", false},
        {"0.2.7.0", "0.2.7", false},
        {"0.2.7.1", "0.2.7", true},
        {"v0.2.8", "0.2.7", true},
        {" 0.2.8 ", "0.2.7", true},
        {"\u00a00.2.8\u3000", "0.2.7", true},
        {"vv0.2.8", "0.2.7", true},
        {"0.2.8-rc1", "0.2.7", true},
        {"0.2.7-rc1", "0.2.7", false},
        {"", "0.2.7", false},
        {"abc", "0.2.7", false},
        {"", "", false},
        {"1", "", true},
        {huge.c_str(), "0.2.7", false},
        {"0.2.18446744073709551615", "0.2.7", true},  // the largest 64-bit number still counts
        {"0.2.18446744073709551616", "0.2.7", false},
        {"10rc1", "9", true},
        {"0..8", "0.0.7", true},
        {"0.2.7", "0.2.10", false},
        {"1.0", "0.99.99", true},
    };
    // The quotes in the message make surrounding blanks and empty versions visible when a case
    // fails.
    for (const auto& c : cases) EXPECT_EQ(update::version_gt(c.a, c.b), c.gt) << "'" << c.a << "' > '" << c.b << "'";
}

TEST(PackageUrl, Layout) {
    // The caller passes the version without a `v`; the function adds it to the release folder but
    // not to the file name.
    EXPECT_EQ(update::package_url("https://h/r", "0.3.0"),
              "https://h/r/releases/download/v0.3.0/quellmoor-vantor-launcher-bin-0.3.0-1-x86_64.pkg.tar.zst");
}

constexpr const char* kLatest = "/rel/releases/latest/download/latest.json";

// A smaller setting than the update tests use: no programs on PATH and no public key, because only
// the release document is fetched. `backend` is declared first since `tls` needs its port.
struct Release {
    FakeHttpServer backend;
    TlsServer tls{backend.port(), test_pki().server_cert, test_pki().server_key};
    [[nodiscard]] update::Endpoint endpoint() const {
        update::Endpoint e;
        e.release_base = tls.url("/rel");
        e.test_ca_file = test_pki().ca_cert.string();
        return e;
    }
};

TEST(FetchLatestVersion, Documents) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::optional<std::string> want;
    };
    // The text has to be acceptable as it stands, apart from leading `v`s. A trailing blank is
    // refused here although version_gt trims it, because package_url places this text in a path,
    // where a slash or blank would change the address. An error status also refuses a document
    // that is valid in itself.
    const Case cases[] = {
        {"plain", FakeReply::json(R"({"version":"0.3.0","notes":"x"})"), "0.3.0"},
        {"leading v", FakeReply::json(R"({"version":"v0.3.0"})"), "0.3.0"},
        {"every leading v", FakeReply::json(R"({"version":"vv0.3.0"})"), "0.3.0"},
        {"allowed characters", FakeReply::json(R"({"version":"1.2.3-rc_1+B7"})"), "1.2.3-rc_1+B7"},
        {"a number", FakeReply::json(R"({"version":3})"), std::nullopt},
        {"null", FakeReply::json(R"({"version":null})"), std::nullopt},
        {"missing", FakeReply::json(R"({"tag":"0.3.0"})"), std::nullopt},
        {"not an object", FakeReply::json(R"(["0.3.0"])"), std::nullopt},
        {"not json", FakeReply::text("version: 0.3.0"), std::nullopt},
        {"a blank", FakeReply::json(R"({"version":"0.3 0"})"), std::nullopt},
        {"trailing blank", FakeReply::json(R"({"version":"0.3.0 "})"), std::nullopt},
        {"a slash", FakeReply::json(R"({"version":"../0.3.0"})"), std::nullopt},
        {"a quote", FakeReply::json(R"({"version":"0.3\"0"})"), std::nullopt},
        {"a control character", FakeReply::json(R"({"version":"0.3.0\n"})"), std::nullopt},
        {"status 404", FakeReply::json(R"({"version":"0.3.0"})", 404), std::nullopt},
        {"status 500", FakeReply::json(R"({"version":"0.3.0"})", 500), std::nullopt},
        {"broken body", FakeReply::failing(FakeReply::Fault::BadGzip), std::nullopt},
    };
    Release r;
    for (const auto& c : cases) {
        // All cases share one server, so each round replaces the reply of the round before.
        r.backend.route("GET", kLatest, c.reply);
        EXPECT_EQ(update::fetch_latest_version(r.endpoint()), c.want) << c.name;
    }
    // Shows that the lookups really went through TLS. The exact number is left open, as it depends
    // on how often the client connects anew.
    EXPECT_GE(r.tls.handshakes(), 1U);
}

// The release document's bounds at their edges: its size, the redirects followed in a row, the status that
// refuses it.
TEST(FetchLatestVersion, BoundsAtTheirEdges) {
    // 1,048,576 bytes. The 64-bit type also holds the largest case, 64 times as much, or
    // 67,108,864 bytes.
    constexpr std::uint64_t kDocumentCap = std::uint64_t{1} << 20;
    const std::string doc = R"({"version":"0.3.0"})";
    // The document padded with blanks to `total` bytes.
    auto padded = [&](std::uint64_t total) {
        FakeReply r = FakeReply::json(doc);
        // The document has 19 bytes, so the largest accepted size takes 1,048,557 blanks. `total`
        // must not be below 19, or the unsigned subtraction wraps. Blanks after the object are
        // still valid JSON, so only the size can make the lookup refuse it.
        r.filler = total - doc.size();
        return r;
    };
    // The release document reached through `hops` redirects in a row.
    auto redirected = [&](Release& r, int hops) {
        // This is the first redirect, so `hops` must be at least 1. With 2, the document's path
        // leads to /hop/1, the loop runs once and sends that on to /hop/2, and the last route
        // serves the document there: two redirects in all.
        r.backend.route("GET", kLatest, FakeReply::redirect(r.tls.url("/hop/1")));
        for (int i = 1; i < hops; ++i) {
            r.backend.route("GET", "/hop/" + std::to_string(i),
                            FakeReply::redirect(r.tls.url("/hop/" + std::to_string(i + 1))));
        }
        r.backend.route("GET", "/hop/" + std::to_string(hops), FakeReply::json(doc));
    };
    struct Case {
        const char* name;
        std::function<void(Release&)> setup;
        std::optional<std::string> want;
    };
    // The limits are tested on both sides, so a shift by one fails: the cap itself passes and one
    // byte more does not, five redirects pass and six do not, 399 is accepted and 400 refused.
    const Case cases[] = {
        {"a document of the largest size", [&](Release& r) { r.backend.route("GET", kLatest, padded(kDocumentCap)); },
         "0.3.0"},
        {"one byte more", [&](Release& r) { r.backend.route("GET", kLatest, padded(kDocumentCap + 1)); }, std::nullopt},
        {"far more", [&](Release& r) { r.backend.route("GET", kLatest, padded(kDocumentCap * 64)); }, std::nullopt},
        {"five redirects", [&](Release& r) { redirected(r, 5); }, "0.3.0"},
        {"six redirects", [&](Release& r) { redirected(r, 6); }, std::nullopt},
        {"status 399", [&](Release& r) { r.backend.route("GET", kLatest, FakeReply::json(doc, 399)); }, "0.3.0"},
        {"status 400", [&](Release& r) { r.backend.route("GET", kLatest, FakeReply::json(doc, 400)); }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new server for each case, so the /hop/ routes of one chain cannot answer in the next.
        Release r;
        c.setup(r);
        EXPECT_EQ(update::fetch_latest_version(r.endpoint()), c.want) << c.name;
    }
}

TEST(FetchLatestVersion, RedirectToAnotherHttpsAddressIsFollowed) {
    Release r;
    FakeHttpServer other;
    // Uses the same certificate as the first server, so the one test CA covers both; what differs
    // is the port, and with it the address.
    TlsServer other_tls(other.port(), test_pki().server_cert, test_pki().server_key);
    other.route("GET", "/assets/latest.json", FakeReply::json(R"({"version":"0.4.1"})"));
    r.backend.route("GET", kLatest, FakeReply::redirect(other_tls.url("/assets/latest.json")));
    // Only the second server knows 0.4.1, so this value proves the redirect was followed.
    EXPECT_EQ(update::fetch_latest_version(r.endpoint()), "0.4.1");
}

TEST(FetchLatestVersion, NeverPlainHttp) {
    Release r;
    FakeHttpServer plain;
    // Answers every path with a valid document, so if either address below were used the lookup
    // would return 0.4.1 instead of nothing.
    plain.set_default(FakeReply::json(R"({"version":"0.4.1"})"));
    // A redirect to plain http is not followed, loopback or not.
    r.backend.route("GET", kLatest, FakeReply::redirect(plain.url("/latest.json")));
    EXPECT_EQ(update::fetch_latest_version(r.endpoint()), std::nullopt);
    // Nor is a release base that is plain http.
    update::Endpoint e = r.endpoint();
    e.release_base = plain.url("/rel");
    EXPECT_EQ(update::fetch_latest_version(e), std::nullopt);
    // Covers both attempts above: plain http is refused before a request is sent, not after a
    // reply has been read.
    EXPECT_TRUE(plain.requests().empty());
}

TEST(FetchLatestVersion, CertificateIsVerified) {
    FakeHttpServer backend;
    backend.set_default(FakeReply::json(R"({"version":"0.4.1"})"));
    // This server presents a certificate that does not verify against the test CA, although its
    // backend would give a perfectly good answer.
    TlsServer rogue(backend.port(), test_pki().rogue_cert, test_pki().rogue_key);
    update::Endpoint e;
    e.release_base = rogue.url("/rel");
    e.test_ca_file = test_pki().ca_cert.string();
    EXPECT_EQ(update::fetch_latest_version(e), std::nullopt);
    // Without the test CA the system's roots do not know ours either.
    Release r;
    r.backend.route("GET", kLatest, FakeReply::json(R"({"version":"0.4.1"})"));
    update::Endpoint no_ca = r.endpoint();
    // With no CA file named, only the system's own roots are left to check against.
    no_ca.test_ca_file.clear();
    EXPECT_EQ(update::fetch_latest_version(no_ca), std::nullopt);
    // The same server and reply succeed once the CA is given again, so the empty result just
    // before came from the certificate check and not from the route.
    EXPECT_EQ(update::fetch_latest_version(r.endpoint()), "0.4.1");
    // The handshake failed first, so no HTTP request was ever passed on to the backend.
    EXPECT_TRUE(backend.requests().empty());
}

TEST(FetchLatestVersion, Unreachable) {
    update::Endpoint e;
    e.release_base = "https://127.0.0.1:" + std::to_string(testing_support::closed_port()) + "/rel";
    e.test_ca_file = test_pki().ca_cert.string();
    // A failed connection gives the same empty result as a bad document or an error status; the
    // caller cannot tell them apart.
    EXPECT_EQ(update::fetch_latest_version(e), std::nullopt);
}

}  // namespace
