// The one HTTP client of the launcher (libcurl), and the URL, host and header rules every request follows.
//
// A `Client` owns one connection handle: requests made through the same client reuse its connection, so a
// sync run that downloads thousands of files pays for one TLS handshake. A client is not thread-safe; make
// one per job. Blocking: call only from jobs on the blocking thread pool (or from tests).
//
// Outcomes: `perform` answers a `Reply` when a reply arrived (any status; its body may have broken off, see
// `Reply::complete`), or a failure when no reply arrived at all (name lookup, connection, TLS, time-out before
// the status line, too many redirects, a refused redirect, a request refused before sending). The failure's
// text is for logs only; callers answer their own user-facing text.
//
// Test hook: with QV_TESTING defined (CMake defines it for the core only when the tests are built; release
// builds configure with -DQV_BUILD_TESTS=OFF), `Client::trust_ca_file_for_tests` exists and makes that client
// trust one extra CA file. Without QV_TESTING the function is not declared, so no release code can call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
    // The whole request (name lookup, connection, TLS, sending and reading the reply) of one `perform`.
    std::chrono::milliseconds timeout{10000};
    // Name lookup, connection and TLS handshake alone; 0 means bounded only by `timeout`.
    std::chrono::milliseconds connect_timeout{0};
    // Redirects followed in a row; one more counts as no reply.
    int max_redirects = 4;
};

struct Request {
    // "GET" sends no body; any other method sends `body` (also when empty).
    std::string method = "GET";
    std::string url;
    // Sent as given after validation (`valid_header_value`); a header that fails refuses the whole request.
    Headers headers;
    std::string body;
    // Follow a redirect to http only when its target's host is itself loopback (see `redirect_allowed`).
    bool https_only_redirects = false;
    // HTTPS and nothing else, loopback included: the address and every redirect must be https, with the
    // certificate verified. For downloads that are code whatever their host (the launcher's own update).
    bool https_strict = false;
    // When set, body bytes go here instead of `Reply::body`; returning false aborts the transfer. Only a reply
    // with a status below 400 feeds it: an error reply ends the transfer at its first body byte, with its
    // status and the reply incomplete.
    std::function<bool(std::string_view chunk)> on_body;
    // The most body bytes kept or handed to `on_body` (after decoding); more ends the transfer with the reply
    // incomplete, before the excess is held or handed anywhere.
    std::optional<std::uint64_t> max_body;
    // When set, the request ends by then whatever the client's own time-out: a run bounded as a whole shares its
    // time among its requests this way. A request whose deadline has passed is not sent.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct Reply {
    long status = 0;
    // Header lines of the final reply, names as sent; look up with `header`.
    Headers headers;
    std::string body;
    // False when the body broke off (time-out, lost connection, bad gzip, size limit, sink refused, memory).
    bool complete = true;
    // The body broke off because it was longer than `Request::max_body`.
    bool over_limit = false;
    std::string error;  // why the body broke off, for logs
    std::string url;    // the address that answered, after redirects

    // The first header of that name (ASCII case-insensitive).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class Client {
public:
    explicit Client(Options options = {});
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    ~Client();

    // One request; see the outcome rules at the top of this file.
    Result<Reply> perform(const Request& request);

    [[nodiscard]] const Options& options() const;

#ifdef QV_TESTING
    // Tests only: trust the CA certificates in `pem_file` (instead of the system's) for this client.
    void trust_ca_file_for_tests(const std::string& pem_file);
    // Tests only: answer name lookups of "HOST:PORT" with ADDRESS ("HOST:PORT:ADDRESS", curl's resolve form).
    void resolve_for_tests(const std::string& entry);
#endif

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The failure text of a redirect whose target the request's rules do not allow; callers that tell the user
// about it compare against this.
inline constexpr std::string_view kRedirectRefused = "refused: a redirect to an address that isn't allowed";

// --- Encodings -------------------------------------------------------------------------------------------

// Every byte but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex): a query value or one path segment.
std::string percent_encode(std::string_view bytes);
// A relative path: each "/"-separated segment percent-encoded, the separators kept ("a b/é" -> "a%20b/%C3%A9").
std::string encode_path(std::string_view rel_path);
// application/x-www-form-urlencoded value: space -> "+", A-Z a-z 0-9 * - . _ kept, the rest %XX.
std::string form_encode(std::string_view bytes);

// --- Hosts and headers -----------------------------------------------------------------------------------

// Leading and trailing Unicode white space removed once, then every trailing "/" ("  h// " -> "h").
std::string normalize_host(std::string_view host);
// A host (as the page holds it: name or address, optional ":port", optionally a path after it) that cannot
// change the request: no control characters, no white space, none of @ ? # and backslash, not empty.
bool valid_host(std::string_view host);
// A header value that cannot split or end the header: no CR, LF, NUL or other control character.
bool valid_header_value(std::string_view value);
// localhost, 127.0.0.0/8 in dotted decimal, or [::1]; optionally followed by ":port" and a "/path".
bool is_loopback_host(std::string_view host);

// --- The https-first rule --------------------------------------------------------------------------------

// Whether a request carries a password, token or ticket, or fetches code (content files), or is public.
enum class Carries { Public, Secret };

// A request over https that got no reply may be repeated over plain http only when it is public or goes to
// a loopback host; the same rule decides whether redirects may lead to http.
bool may_use_plain_http(std::string_view host, Carries what);

// Whether a redirect to `target` (an absolute URL) may be followed: https always; http unless `https_only`, and
// then only when the target's own host is loopback, whatever host the request started at. Nothing else is
// ever followed (no file:, no ftp:), nor a target that does not parse.
bool redirect_allowed(std::string_view target, bool https_only);

// "{scheme}://{host}{path}".
std::string join_url(std::string_view scheme, std::string_view host, std::string_view path);

struct Fetched {
    Result<Reply> result = Failure{"not attempted"};
    // The scheme of the last attempt ("https" or "http"); content files follow the manifest's scheme.
    std::string scheme;
};

// Makes `request` (its url is replaced) to "https://{host}{path}"; when that gives no reply, or a reply that
// `usable` rejects, and `may_use_plain_http` allows it, once more to "http://{host}{path}" with the same
// client. A host that fails `valid_host` sends nothing and answers a failure. Secret requests also follow
// redirects only to https (loopback excepted). Answers the last attempt's outcome.
Fetched fetch_https_first(Client& client, std::string_view host, std::string_view path, Request request, Carries what,
                          const std::function<bool(const Reply&)>& usable = {});

}  // namespace util::http
