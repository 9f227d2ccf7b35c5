// The gateway's request helper and the small text helpers of the gateway client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/http.hpp"
#include "util/json.hpp"

namespace gw {

// The failure texts the helper answers, each in {"error":…,"ok":false}.
inline constexpr const char* kNoServer = "No server set.";
inline constexpr const char* kUnreachable = "Couldn't reach the server.";
inline constexpr const char* kBadResponse = "bad response";

// Every attempt of a gateway request, whole (lookup, connection, TLS, sending, reading).
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
inline constexpr int kMaxRedirects = 4;
// The most reply bytes read (after gzip decoding). Real replies are a few KiB; a longer one is no usable reply.
inline constexpr std::uint64_t kMaxReplyBytes = 16ULL << 20;

// {"error":message,"ok":false}.
util::Json failure(std::string_view message);

// One request to the gateway's JSON API; never fails otherwise than with a failure object.
//   host: as the page holds it (trimmed and stripped of trailing "/" here); method: "GET", else POST;
//   path: begins with "/", query values already encoded with `qenc`; token: sent as "Bearer {token}";
//   body: sent compactly with sorted keys, only with POST.
// Over https first; when no reply came, once more over http, but a request with a token, or one the caller
// marks `Carries::Secret` (it holds a password), only when the host is loopback. Any reply, whatever its
// status, is final: its body parsed as one JSON value is the answer, else "bad response" (also for a body
// longer than `kMaxReplyBytes`).
// Blocking: call only from jobs on the blocking pool. Logs nothing.
util::Json gw_json(std::string_view host, std::string_view method, std::string_view path,
                   const std::optional<std::string>& token, util::Json body,
                   util::http::Carries carries = util::http::Carries::Public);

// The whole text as one JSON value (white space around it only), nested at most 128 levels; else nullopt.
std::optional<util::Json> parse_json_reply(std::string_view text);

// Percent-encoding of a query value or a path segment: A-Z a-z 0-9 - . _ ~ kept, every other byte %XX.
std::string qenc(std::string_view text);

// The first string value of `key`, found by text search (not a JSON parser): the first "key" anywhere, the
// next ":", white space, a double quote, and everything up to the next double quote, escapes left as they are.
std::optional<std::string> json_str_field(std::string_view text, std::string_view key);

// The first value of the attribute `name`, by text search: `name="` and everything up to the next double
// quote, entities left as they are. `name` need not start a word.
std::optional<std::string> xml_attr(std::string_view text, std::string_view name);

}  // namespace gw
