// An in-process HTTP/1.1 server on 127.0.0.1 for tests: records every raw request, serves scripted replies
// and scripted faults. Every wait inside it is bounded; the destructor stops it and joins its threads.
//
//   testing_support::FakeHttpServer srv;
//   srv.route("GET", "/status", FakeReply::json(R"({"gateway":true})"));
//   ... request srv.url("/status") or host srv.host() ...
//   auto reqs = srv.requests();   // method, target, header lines and body bytes as received
//
// Connections are kept alive (one thread each) unless a reply says otherwise, so a client that reuses its
// connection shows up as one entry in `connections()`. A TLS handshake (first byte 0x16) is counted in
// `tls_attempts()` and the connection closed at once, so an https attempt against this plain port fails fast.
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

namespace testing_support {

struct RecordedRequest {
    std::string method;
    std::string target;                     // as on the request line: path and query, still percent-encoded
    std::string version;                    // "HTTP/1.1"
    std::vector<std::string> header_lines;  // each "Name: value" exactly as received, without CRLF
    std::string body;                       // body bytes (a chunked body already joined)
    std::size_t connection = 0;             // which accepted connection carried it (1, 2, ...)

    // The value of the first header of that name (ASCII case-insensitive), leading blanks removed.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The header line of that name exactly as received, or nullopt.
    [[nodiscard]] std::optional<std::string> header_line(std::string_view name) const;
};

struct FakeReply {
    enum class Fault {
        None,
        CloseWithoutReply,  // close the connection without sending anything
        Hang,               // send nothing for `hang`, then close
        BadBytes,           // send bytes that are no HTTP reply, then close
        StallBody,          // send the headers and half the body, wait `hang`, then close
        BadGzip,            // declare gzip but send bytes that are not gzip
        StallHeaders,       // send the status line and headers but not the blank line after them, wait `hang`, close
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Content-Length is added)
    std::string body;
    bool gzip = false;  // compress the body and send Content-Encoding: gzip
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};    // wait before replying (bounded by the server's stop)
    std::chrono::milliseconds hang{5000};  // for Hang, StallBody and StallHeaders
    bool close = false;                    // send Connection: close and close after the reply
    // Sent after `body`: this many blanks, streamed in pieces, never held whole (Content-Length counts them).
    std::uint64_t filler = 0;
    // A pause after each piece of `filler`: a body that arrives slowly (bounded by the server's stop).
    std::chrono::milliseconds filler_pause{0};
    // The size of those pieces: 1 with a pause of a second trickles a byte a second.
    std::size_t filler_piece = std::size_t{1} << 16;
    // When set, `body` and then `filler` go out in writes of this many bytes, each pushed out on its own with
    // `trickle_pause` after it: a body the client takes in several pieces, none of them the whole.
    std::size_t trickle = 0;
    std::chrono::milliseconds trickle_pause{50};
    // Sent instead of `body`: a gzip stream (Content-Encoding: gzip) that decodes to this many zero bytes, about
    // 1 KiB on the wire per MiB decoded.
    std::uint64_t gzip_zeros = 0;

    static FakeReply json(std::string body, int status = 200);
    static FakeReply text(std::string body, int status = 200, std::string content_type = "text/plain");
    static FakeReply redirect(std::string location, int status = 302);
    static FakeReply failing(Fault fault, std::chrono::milliseconds hang = std::chrono::milliseconds(5000));
};

class FakeHttpServer {
public:
    // Computes the reply for a request; nullopt passes on to the routes.
    using Handler = std::function<std::optional<FakeReply>(const RecordedRequest&)>;

    FakeHttpServer();
    // Listens on that port of 127.0.0.1 (0: one the kernel picks); throws when it is taken.
    explicit FakeHttpServer(std::uint16_t port);
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;
    ~FakeHttpServer();

    [[nodiscard]] std::uint16_t port() const;
    // "127.0.0.1:PORT": the host as the page would give it.
    [[nodiscard]] std::string host() const;
    // "http://127.0.0.1:PORT" followed by `target`.
    [[nodiscard]] std::string url(std::string_view target) const;

    // Exact match on method ("" for any) and target (path and query as sent). Later routes win.
    void route(std::string method, std::string target, const FakeReply& reply);
    // A reply for every request no route matches (404 with an empty body until set).
    void set_default(FakeReply reply);
    // Asked first, for every request.
    void set_handler(Handler handler);
    // Off: requests are answered but not kept, for a server that runs for hours (the demo's).
    void set_recording(bool on);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t connections() const;
    [[nodiscard]] std::size_t tls_attempts() const;
    void clear_requests();
    // Waits until at least `n` requests were recorded; false after `timeout`.
    [[nodiscard]] bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 that accepts connections (the kernel completes them) but never reads or answers:
// a server that hangs, for TLS handshakes as much as for plain requests.
class SilentListener {
public:
    SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener();
    [[nodiscard]] std::string host() const;  // "127.0.0.1:PORT"

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed): connecting to it is refused.
std::uint16_t closed_port();

// gzip of `bytes` (for checking a client's decoding).
std::string gzip(std::string_view bytes);
// A gzip stream of `n` zero bytes, built from one compressed MiB repeated, so a bomb of GiBs takes no time.
std::string gzip_zeros(std::uint64_t n);

}  // namespace testing_support
