// An in-process content server for tests: the manifest and the files of a gateway host, on the fake HTTP server.
//
//   testing_support::ContentServer srv;
//   srv.add_file("Textures/stone.dds", "bytes");     // listed in the manifest with its digest and size
//   ... sync against srv.host() ...
//   srv.file_requests();                              // the relative paths asked for, decoded
//
// Only the manifest and the files are its own: every other request goes to the routes of http(), so a test can
// serve the gateway's endpoints from the same host, as the real service does (404 with an empty body unset).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace testing_support {

class ContentServer {
public:
    struct File {
        std::string path;  // as listed in the manifest
        std::string body;  // as served
        std::string sha256;
        std::optional<std::uint64_t> size;
        std::optional<FakeReply> reply;  // served instead of the body
        bool listed = true;
    };

    // On that port of 127.0.0.1 (0: one the kernel picks).
    explicit ContentServer(std::uint16_t port = 0);

    // Asked for every request that is not the manifest or a file; nullopt passes on to the routes of http().
    void set_gateway(FakeHttpServer::Handler handler);

    // Lists the file with the digest and size of `body` and serves `body` for it.
    void add_file(const std::string& path, const std::string& body);
    // Serves `reply` for a listed path instead of its body.
    void serve_instead(const std::string& path, const FakeReply& reply);
    // Serves other bytes for a listed path; the manifest keeps the digest of the first ones.
    void serve_body(const std::string& path, const std::string& body);
    // Lists a path (possibly unsafe) without serving anything for it.
    void list_only(const std::string& path, const std::string& sha256, std::optional<std::uint64_t> size = {});
    // The manifest's "required" and "required_dirs" members, raw JSON; empty leaves them out.
    void set_required_json(std::string required, std::string required_dirs = {});
    // Serves this text as the manifest instead of the one built from the files.
    void set_manifest_text(std::optional<std::string> text);
    // Serves this reply for the manifest instead (a fault, a redirect, a gzip bomb).
    void set_manifest_reply(std::optional<FakeReply> reply);
    // The same from the manifest's `nth` request on (1 is the first): the earlier ones get the manifest itself.
    void set_manifest_reply_from(std::size_t nth, std::optional<FakeReply> reply);

    [[nodiscard]] std::string manifest_text() const;
    [[nodiscard]] std::string host() const { return http_.host(); }
    FakeHttpServer& http() { return http_; }

    // Relative paths requested under /launcher/files/, percent-decoded, in order.
    [[nodiscard]] std::vector<std::string> file_requests() const;
    [[nodiscard]] std::size_t manifest_requests() const;

private:
    std::optional<FakeReply> serve(const RecordedRequest& r);

    mutable std::mutex mutex_;
    std::vector<File> files_;
    std::string required_;
    std::string required_dirs_;
    std::optional<std::string> manifest_override_;
    std::optional<FakeReply> manifest_reply_;
    std::size_t manifest_reply_from_ = 1;
    std::size_t manifest_asked_ = 0;
    FakeHttpServer::Handler gateway_;
    FakeHttpServer http_;
};

// "%XX" sequences decoded; anything else kept.
std::string percent_decode(std::string_view s);

}  // namespace testing_support
