// The in-process content server for tests.
#include "support/content_server.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace testing_support {

namespace {
// Serves a manifest and its files to tests from one list, and hands other targets to a gateway
// handler that the test may set. Tests fill the list first and can then change what is sent for a
// path while its listed hash stays, so that listing and download disagree. The test and the
// request handler share this state under one mutex, which each method that touches it takes for
// itself.
constexpr std::string_view kManifest = "/launcher/manifest.json";
constexpr std::string_view kFiles = "/launcher/files/";
}  // namespace

std::string percent_decode(std::string_view s) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs two characters after the sign. "%41" gives 4 * 16 + 1 = 65, the letter A, while a
        // cut-off "%4" or a bad "%zz" is kept as written.
        if (s[i] == '%' && i + 2 < s.size()) {
            int a = hexval(s[i + 1]);
            int b = hexval(s[i + 2]);
            if (a >= 0 && b >= 0) {
                out += static_cast<char>(a * 16 + b);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

ContentServer::ContentServer(std::uint16_t port) : http_(port) {
    // The handler holds this object's address, so the server must stay where it was built.
    http_.set_handler([this](const RecordedRequest& r) { return serve(r); });
}

void ContentServer::set_gateway(FakeHttpServer::Handler handler) {
    std::lock_guard lock(mutex_);
    gateway_ = std::move(handler);
}

void ContentServer::add_file(const std::string& path, const std::string& body) {
    std::lock_guard lock(mutex_);
    // Hash and size are fixed here from the first body; serve_body later replaces the body alone.
    files_.push_back(File{path, body, util::sha256_hex(body), body.size(), std::nullopt, true});
}

void ContentServer::serve_instead(const std::string& path, const FakeReply& reply) {
    std::lock_guard lock(mutex_);
    for (File& f : files_) {
        // A path that is not in the list changes nothing and raises no error.
        if (f.path == path) f.reply = reply;
    }
}

void ContentServer::serve_body(const std::string& path, const std::string& body) {
    std::lock_guard lock(mutex_);
    for (File& f : files_) {
        if (f.path == path) f.body = body;
    }
}

void ContentServer::list_only(const std::string& path, const std::string& sha256, std::optional<std::uint64_t> size) {
    std::lock_guard lock(mutex_);
    // The entry appears in the manifest, but a request for it gets 404. Without a size, the
    // manifest entry has no size key.
    files_.push_back(File{path, {}, sha256, size, FakeReply::text("not served", 404), true});
}

void ContentServer::set_required_json(std::string required, std::string required_dirs) {
    std::lock_guard lock(mutex_);
    // Kept as raw text and pasted into the manifest unparsed, so it must be valid JSON if the
    // manifest is to be. Empty text leaves the key out.
    required_ = std::move(required);
    required_dirs_ = std::move(required_dirs);
}

void ContentServer::set_manifest_text(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    manifest_override_ = std::move(text);
}

void ContentServer::set_manifest_reply(std::optional<FakeReply> reply) { set_manifest_reply_from(1, std::move(reply)); }

void ContentServer::set_manifest_reply_from(std::size_t nth, std::optional<FakeReply> reply) {
    std::lock_guard lock(mutex_);
    manifest_reply_ = std::move(reply);
    // Compared with a count that runs from the server's start, not from this call. After two
    // manifest requests, a value of 3 takes effect on the next one.
    manifest_reply_from_ = nth;
}

std::string ContentServer::manifest_text() const {
    std::lock_guard lock(mutex_);
    // Replaces the whole text, the file list and the required lists included.
    if (manifest_override_) return *manifest_override_;
    nlohmann::json files = nlohmann::json::array();
    for (const File& f : files_) {
        if (!f.listed) continue;
        nlohmann::json e = {{"path", f.path}, {"sha256", f.sha256}};
        if (f.size) e["size"] = *f.size;
        files.push_back(e);
    }
    std::string text = R"({"v":1,"files":)" + files.dump();
    if (!required_.empty()) text += R"(,"required":)" + required_;
    if (!required_dirs_.empty()) text += R"(,"required_dirs":)" + required_dirs_;
    return text + "}\n";
}

std::optional<FakeReply> ContentServer::serve(const RecordedRequest& r) {
    const bool content = r.target == kManifest || r.target.rfind(kFiles, 0) == 0;
    if (!content) {
        FakeHttpServer::Handler gateway;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock and called after its release, so a handler may take its time
            // or call the setters without a deadlock.
            gateway = gateway_;
        }
        return gateway ? gateway(r) : std::nullopt;
    }
    if (r.method != "GET") return FakeReply::text("method not allowed", 405);
    if (r.target == kManifest) {
        {
            std::lock_guard lock(mutex_);
            // The count goes up first, so requests are counted even while no reply is set. The
            // lock ends with this block because manifest_text takes it again.
            if (++manifest_asked_ >= manifest_reply_from_ && manifest_reply_) return *manifest_reply_;
        }
        return FakeReply::json(manifest_text());
    }
    std::string rel = percent_decode(std::string_view(r.target).substr(kFiles.size()));
    std::lock_guard lock(mutex_);
    for (const File& f : files_) {
        if (f.path != rel) continue;
        // A set reply wins over the body.
        if (f.reply) return *f.reply;
        return FakeReply::text(f.body, 200, "application/octet-stream");
    }
    return FakeReply::text("not found", 404);
}

std::vector<std::string> ContentServer::file_requests() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : http_.requests()) {
        // Decoded the same way as in serve, so the results compare directly with the paths given
        // to add_file.
        if (r.target.rfind(kFiles, 0) == 0) out.push_back(percent_decode(r.target.substr(kFiles.size())));
    }
    return out;
}

std::size_t ContentServer::manifest_requests() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : http_.requests()) n += r.target == kManifest ? 1 : 0;
    return n;
}

}  // namespace testing_support
