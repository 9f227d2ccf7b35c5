// Synchronisation of the clone against the served manifest, and the update check.
#include "content/sync.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "content/hashing.hpp"
#include "content/served.hpp"
#include "util/beneath.hpp"
#include "util/fs.hpp"
#include "util/game_dirs.hpp"
#include "util/hash_pipe.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"

namespace content {
namespace {

namespace fs = std::filesystem;
namespace http = util::http;

constexpr std::chrono::seconds kSyncTimeout{60};
constexpr std::chrono::seconds kUpdateCheckTimeout{15};
constexpr std::chrono::seconds kVerifyTimeout{20};
constexpr std::chrono::seconds kConnectTimeout{30};
// A run against a broken server may fail every one of thousands of files: the log names the first ones.
constexpr std::size_t kLoggedFailures = 50;

// Whether a folder on the way from `root` to `rel` is a symbolic link: a write below one is refused.
bool under_linked_folder(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    for (const fs::path& part : rel.parent_path()) {
        at /= part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
        if (ec) return false;
    }
    return false;
}

// One file's body on its way to disk: written to a unique temporary name beside the target as it arrives and
// hashed on the way, so no download is ever held whole in memory. The temporary file is made at the first byte
// (its folders with it), opened beneath the clone without following a link, so a linked folder inside it cannot
// carry the write elsewhere; it takes the target's name only once the whole body is in and checked. Not flushed
// one by one: a file a power cut emptied differs from the manifest, and the next sync fetches it again.
class Landing {
public:
    Landing(int root, const fs::path& game_dir, const std::string& rel) : root_(root), game_dir_(game_dir), rel_(rel) {}

    // The sink of the request; false ends the transfer, with `failure` saying why.
    bool take(std::string_view chunk) {
        if (!file_ && !open()) return false;
        size_ += chunk.size();
        if (!pipe_->push(chunk)) {
            failure = FileFailure{FileFailure::Cause::Write};
            return false;
        }
        return true;
    }

    // Puts the checked body in place (an empty body gets its file here).
    std::optional<FileFailure> finish(const ManifestFile& entry) {
        using Cause = FileFailure::Cause;
        if (!file_ && !open()) return failure;
        const std::string sha = pipe_->finish();
        if (sha != entry.sha256) return FileFailure{Cause::Digest};
        if (entry.size > 0 && size_ != entry.size) return FileFailure{Cause::Size};
        // Once every byte is written only the close and the rename remain; a close fails only for a write the
        // file system deferred, which the next sync heals like any other.
        if (!file_->commit(util::TmpWrite{.mode = 0666, .flush = false})) return FileFailure{Cause::Rename};
        return std::nullopt;
    }

    std::optional<FileFailure> failure;  // set when the clone refused the body

private:
    bool open() {
        auto f = util::open_tmp_beneath(root_, rel_, true, util::TmpName{{}, util::kDownloadTmp}, 0666);
        if (!f) {
            failure = FileFailure{under_linked_folder(game_dir_, rel_) ? FileFailure::Cause::Link
                                                                       : FileFailure::Cause::Write};
            return false;
        }
        file_.emplace(std::move(*f));
        pipe_.emplace(file_->fd());
        return true;
    }

    int root_;
    const fs::path& game_dir_;
    const std::string& rel_;
    std::uint64_t size_ = 0;
    std::optional<util::TmpFile> file_;   // removed unless `finish` put it in place
    std::optional<util::HashPipe> pipe_;  // after file_: stopped before the file goes
};

// One file: fetched with the manifest's scheme and streamed to disk, checked against its digest and size
// before it takes the target's name.
std::optional<FileFailure> download_one(http::Client& client, const std::string& scheme, const std::string& host,
                                        const fs::path& game_dir, const ManifestFile& entry, const Deadline& deadline) {
    using Cause = FileFailure::Cause;
    auto root = util::open_root(game_dir);
    if (!root) return FileFailure{Cause::Write};
    Landing landing(root->fd, game_dir, entry.path);
    http::Request req;
    req.url = http::join_url(scheme, host, std::string(kFilesPath) + http::encode_path(entry.path));
    req.https_only_redirects = true;  // content files are code the game runs
    req.max_body = entry.size > 0 ? entry.size : kMaxUnsizedDownload;
    req.on_body = [&landing](std::string_view chunk) { return landing.take(chunk); };
    req.deadline = deadline;
    auto reply = client.perform(req);
    if (!reply) return FileFailure{Cause::Request};
    if (reply->status >= 400) return FileFailure{Cause::Status, reply->status};
    if (landing.failure) return landing.failure;
    if (!reply->complete) return FileFailure{reply->over_limit ? Cause::Size : Cause::Request};
    return landing.finish(entry);
}

std::string debug_opt_text(const std::optional<std::string>& s) {
    return s ? "Some(" + util::debug_str(*s) + ")" : std::string("None");
}

}  // namespace

http::Options client_options(ClientUse use) {
    http::Options o;
    switch (use) {
        case ClientUse::Sync:
            o.timeout = kSyncTimeout;
            break;
        case ClientUse::UpdateCheck:
            o.timeout = kUpdateCheckTimeout;
            break;
        case ClientUse::Verify:
            o.timeout = kVerifyTimeout;
            break;
    }
    o.connect_timeout = kConnectTimeout;
    o.max_redirects = 4;
    return o;
}

bool FileFailure::server_side() const {
    return cause == Cause::Request || cause == Cause::Status || cause == Cause::Digest || cause == Cause::Size;
}

std::string FileFailure::reason() const {
    switch (cause) {
        case Cause::Request:
            return "request";
        case Cause::Status:
            return "status " + std::to_string(status);
        case Cause::Digest:
            return "digest";
        case Cause::Size:
            return "size";
        case Cause::Write:
            return "write";
        case Cause::Rename:
            return "rename";
        case Cause::Link:
            return "link";
    }
    return "write";
}

std::optional<FetchedManifest> fetch_manifest(http::Client& client, const std::string& host, const Deadline& deadline) {
    std::optional<Manifest> parsed;
    auto usable = [&](const http::Reply& r) {
        if (r.status >= 400 || !r.complete) return false;
        auto m = parse_manifest(r.body);
        if (!m) return false;
        parsed = std::move(*m);
        return true;
    };
    http::Request req;
    req.https_only_redirects = true;
    req.max_body = kMaxManifestBytes;
    req.deadline = deadline;
    http::Fetched got =
        http::fetch_https_first(client, host, kManifestPath, std::move(req), http::Carries::Secret, usable);
    // The repeat's reply is not passed through `usable`: judge it here.
    if (!got.result || (!parsed && !usable(*got.result))) return std::nullopt;
    return FetchedManifest{std::move(*parsed), got.scheme};
}

SyncOut run_sync(const std::string& raw_host, const ProgressSink& progress, const WindowedRebuild& rebuild,
                 const Deadline& deadline) {
    SyncOut out;
    const std::string host = http::normalize_host(raw_host);

    std::optional<fs::path> clone;
    if (auto home = util::app_home(); home && util::is_game_dir(*home / "game")) clone = *home / "game";
    util::log_line("sync: start host=" + util::debug_str(host) + " original=" +
                   util::debug_opt_path(install::resolve_original_dir()) + " clone=" + util::debug_opt_path(clone) +
                   " resolved=" + util::debug_opt_path(install::resolve_game_dir()));

    if (host.empty()) {
        util::log_line("sync: FAIL no server set");
        out.error = std::string(kNoServerSet);
        return out;
    }
    auto game_dir = install::resolve_game_dir();
    if (!game_dir) {
        util::log_line("sync: FAIL " + std::string(kGameFolderNotFound) +
                       " (no clone and no original detected \u2014 use Locate)");
        out.error = std::string(kGameFolderNotFound);
        return out;
    }
    http::Client client(client_options(ClientUse::Sync));
    auto fetched = fetch_manifest(client, host, deadline);
    if (!fetched) {
        util::log_line("sync: FAIL update server unreachable (host=" + host + ")");
        out.error = std::string(kServerUnreachable);
        return out;
    }
    keep_served_files(fetched->manifest.files);

    const Manifest& m = fetched->manifest;
    out.checked = static_cast<std::uint32_t>(m.files.size());
    std::vector<const ManifestFile*> todo = differing_files(*game_dir, m.files);
    out.ok = true;
    const auto total = static_cast<std::uint32_t>(todo.size());
    if (progress) progress(0, total, "");
    bool only_server_failures = true;
    for (std::uint32_t i = 0; i < total; ++i) {
        const ManifestFile& entry = *todo[i];
        if (auto failure = download_one(client, fetched->scheme, host, *game_dir, entry, deadline)) {
            out.failed.push_back(entry.path);
            only_server_failures = only_server_failures && failure->server_side();
            if (out.failed.size() <= kLoggedFailures) {
                util::log_line("sync: failed " + util::debug_str(entry.path) + ": " + failure->reason());
            }
        } else {
            out.updated.push_back(entry.path);
        }
        if (progress) progress(i + 1, total, entry.path);
    }
    // Downloads cut off earlier (a sync killed mid-file) left their temporary files behind; those of a sync
    // running beside this one are still held by it and stay.
    // A file the manifest lists is the game's own, even one whose name has a download's shape.
    if (auto root = util::open_root(*game_dir)) {
        util::SweepRule rule{
            .is_tmp = [](std::string_view n) { return util::is_unique_tmp_name(n, util::kDownloadTmp); },
            .kept = {},
            .recursive = true};
        for (const ManifestFile& f : m.files) {
            if (util::safe_rel(f.path)) rule.keep(f.path);
        }
        if (std::uint32_t swept = util::sweep_tmps_beneath(root->fd, rule); swept > 0) {
            util::log_line("sync: swept " + std::to_string(swept) + " temporary file(s) of interrupted downloads");
        }
    }
    if (out.failed.size() > kLoggedFailures) {
        util::log_line("sync: failed " + std::to_string(out.failed.size() - kLoggedFailures) + " more file(s)");
    }
    if (!out.failed.empty() && out.updated.empty()) {
        out.error = std::string(only_server_failures ? kCouldntDownload : kCouldntWrite);
    }

    if (rebuild) rebuild(*game_dir);

    util::log_line("sync: done dir=" + util::debug_path(*game_dir) + " checked=" + std::to_string(out.checked) +
                   " todo=" + std::to_string(total) + " updated=" + std::to_string(out.updated.size()) +
                   " failed=" + util::debug_list(out.failed) + " error=" + debug_opt_text(out.error));
    return out;
}

UpdateCheck check_updates(const std::string& raw_host) {
    UpdateCheck out;
    const std::string host = http::normalize_host(raw_host);
    if (host.empty()) {
        out.error = std::string(kNoServerSet);
        return out;
    }
    http::Client client(client_options(ClientUse::UpdateCheck));
    auto fetched = fetch_manifest(client, host);
    if (!fetched) {
        out.error = std::string(kServerUnreachable);
        return out;
    }
    out.ok = true;
    auto game_dir = install::resolve_game_dir();
    if (!game_dir) return out;
    for (const ManifestFile* f : differing_files(*game_dir, fetched->manifest.files)) {
        ++out.content_files;
        out.content_bytes += f->size;
    }
    return out;
}

SyncOut sync_cmd(util::AppHandle& handle, const std::string& host, const WindowedRebuild& rebuild) {
    return run_sync(
        host,
        [&handle](std::uint32_t done, std::uint32_t total, const std::string& file) {
            try {
                handle.emit(std::string(kSyncProgressEvent), util::OJson(util::Progress{done, total, file}));
            } catch (...) {
                // The page may be gone; the sync goes on.
            }
        },
        rebuild);
}

UpdateCheck check_updates_cmd(const std::string& host) { return check_updates(host); }

SyncOut run_sync_console(const std::string& host, const WindowedRebuild& rebuild) {
    return run_sync(
        host,
        [](std::uint32_t done, std::uint32_t total, const std::string& file) {
            if (total == 0) return;
            std::string line = "  " + std::to_string(done) + "/" + std::to_string(total) + "  " + file + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        },
        rebuild);
}

}  // namespace content
