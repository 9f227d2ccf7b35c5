// Synchronisation of the clone against the served manifest, and the update check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "content/content.hpp"
#include "content/manifest.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"

namespace content {

inline constexpr std::string_view kManifestPath = "/launcher/manifest.json";
inline constexpr std::string_view kFilesPath = "/launcher/files/";
inline constexpr std::string_view kSyncProgressEvent = "sync-progress";

inline constexpr std::string_view kNoServerSet = "no server set";
using util::kGameFolderNotFound;
inline constexpr std::string_view kServerUnreachable = "update server unreachable";
inline constexpr std::string_view kCouldntWrite =
    "Couldn't write game files \u2014 close the game and make sure the folder isn't read-only (avoid Program "
    "Files, or run as administrator).";
// When nothing was written and every failure was the server's: a bad reply, not a local folder, is to blame.
inline constexpr std::string_view kCouldntDownload =
    "Couldn't download game files \u2014 the update server didn't send them correctly. Try again later.";

// Why one file of the to-do list was not written.
struct FileFailure {
    enum class Cause {
        Request,  // no reply, or its body broke off
        Status,   // a reply with status 400 or above
        Digest,   // the body's SHA-256 is not the manifest's
        Size,     // the body is longer than the manifest's size
        Write,    // the temporary file could not be created or written
        Rename,   // the temporary file could not be renamed over the target
        Link,     // a folder on the way is a symbolic link
    };
    Cause cause = Cause::Request;
    long status = 0;  // for Status

    // The server sent nothing usable (the first four causes), rather than the clone refusing the file.
    [[nodiscard]] bool server_side() const;
    // The word of the log line: "request", "status 404", "digest", "size", "write", "rename" or "link".
    [[nodiscard]] std::string reason() const;
};

// A download is read at most to its manifest size, so a longer body fails as soon as it passes it; an entry
// without a size (or with 0) may still not grow past this, far above any file of the game.
inline constexpr std::uint64_t kMaxUnsizedDownload = 4ULL << 30;

// Receives (files handled so far, files to download, the manifest path just handled).
using ProgressSink = std::function<void(std::uint32_t done, std::uint32_t total, const std::string& file)>;

// The kinds of run that ask the content server, each with a client of its own.
enum class ClientUse { Sync, UpdateCheck, Verify };
// Its client's settings: the time of each request (connection, request and the whole reply), the connection's
// own, and the redirects followed in a row.
util::http::Options client_options(ClientUse use);

struct FetchedManifest {
    Manifest manifest;
    std::string scheme;  // "https" or "http": content files are fetched the same way
};

// When a run that asks the content server must be over; unset: each request has only its client's time-out.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// GET {scheme}://{host}/launcher/manifest.json over https first; over http once more only where a content
// download may use plain http (a loopback host). None when no attempt gave a readable manifest, or none came
// before the deadline.
std::optional<FetchedManifest> fetch_manifest(util::http::Client& client, const std::string& host,
                                              const Deadline& deadline = {});

// Brings the clone up to date with the manifest of `host`, then runs `rebuild` on it when given; every failure
// is inside the record. With a deadline, the files not fetched by then are failed without waiting any longer.
SyncOut run_sync(const std::string& host, const ProgressSink& progress, const WindowedRebuild& rebuild = {},
                 const Deadline& deadline = {});

UpdateCheck check_updates(const std::string& host);

}  // namespace content
