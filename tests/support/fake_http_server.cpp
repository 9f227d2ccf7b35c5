// The in-process HTTP test server: a listening thread and one thread per connection, all bounded and joined.
#include "fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// Answers HTTP/1.1 requests on a loopback socket with scripted replies, and builds the gzip bodies
// and the closed or silent ports that client tests need. One thread accepts connections and starts
// a thread for each; that thread reads a request, records it, picks a reply from handler, routes
// or fallback, and writes it with its faults and pauses. Settings and records sit in one shared
// state under its mutex, so a test can change or read them while the server runs. Shutdown raises
// the stop flag, joins the acceptor, shuts the open sockets down and then joins the connection
// threads.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kMaxBody = 64U << 20;
// The longest a poll waits before its loop looks at `stop` again, so an idle connection or
// acceptor notices a shutdown within about 50 ms.
constexpr auto kTick = std::chrono::milliseconds(50);

// Folds only A to Z ('A' is 65, plus 32 gives 'a', 97), so the result does not depend on the
// locale.
bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lx = static_cast<unsigned char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
               auto ly = static_cast<unsigned char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
               return lx == ly;
           });
}

std::string reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // A status not listed still gets a well-formed status line: 418 goes out as "HTTP/1.1
            // 418 Status".
            return "Status";
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& line : header_lines) {
        auto colon = line.find(':');
        if (colon == std::string::npos || !ieq(std::string_view(line).substr(0, colon), name)) continue;
        std::string v = line.substr(colon + 1);
        // For a value of blanks only, find_first_not_of gives npos and the erase empties the
        // string, so the caller gets an empty value and not nullopt. Trailing blanks stay.
        v.erase(0, v.find_first_not_of(" \t"));
        return v;
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::header_line(std::string_view name) const {
    for (const auto& line : header_lines) {
        auto colon = line.find(':');
        if (colon != std::string::npos && ieq(std::string_view(line).substr(0, colon), name)) return line;
    }
    return std::nullopt;
}

FakeReply FakeReply::json(std::string body, int status) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::text(std::string body, int status, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::redirect(std::string location, int status) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

// The status stays 200 and the body empty; the faults that still send headers (StallHeaders,
// StallBody, BadGzip) use that status unless the test changes it on the returned reply.
FakeReply FakeReply::failing(Fault fault, std::chrono::milliseconds hang) {
    FakeReply r;
    r.fault = fault;
    r.hang = hang;
    return r;
}

std::string gzip(std::string_view bytes) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write the gzip header and trailer itself.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // The whole stream must fit, because deflate is called once with Z_FINISH; too little room
    // would give Z_OK instead of Z_STREAM_END and end in the throw below.
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Checked only after deflateEnd, so zlib's memory is released on the failing path too.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::string gzip_zeros(std::uint64_t n) {
    constexpr std::size_t kPiece = 1U << 20;
    const std::string zeros(kPiece, '\0');
    // Raw deflate: after a full flush the compressor starts afresh, so every further MiB compresses to the same
    // bytes and the stream is one piece repeated.
    z_stream z{};
    // Negative window bits give raw deflate without header or trailer; both are written by hand
    // below, since the checksum and length must cover all the repeated pieces and not just what
    // this compressor saw.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    auto run = [&z](std::string_view in, std::size_t len, int flush) {
        std::string out(deflateBound(&z, len) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(len);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        int rc = deflate(&z, flush);
        if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("deflate");
        // Measured from the room left in this buffer, since `total_out` adds up over all calls on
        // the same stream.
        out.resize(out.size() - z.avail_out);
        return out;
    };
    const std::string piece = run(zeros, kPiece, Z_FULL_FLUSH);
    // For 2.5 MiB (2621440 bytes) this gives 2 whole pieces and a rest of 524288 bytes. Below 1
    // MiB `pieces` is 0 and the compressed piece is not used; the full flush after it ensures that
    // later output does not refer back to it.
    const std::uint64_t pieces = n / kPiece;
    const auto rest = static_cast<std::size_t>(n % kPiece);
    // A flush with nothing new to compress makes no progress, which zlib reports as an error: skip it.
    const std::string tail = (rest > 0 ? run(zeros, rest, Z_FULL_FLUSH) : std::string()) + run({}, 0, Z_FINISH);
    deflateEnd(&z);

    const uLong piece_crc = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kPiece));
    uLong crc = crc32(0L, Z_NULL, 0);
    // Joins checksums by length alone, so the zeros of a huge stream are never run through crc32;
    // only one full piece and the rest are.
    for (std::uint64_t i = 0; i < pieces; ++i) crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(kPiece));
    crc = crc32_combine(crc, crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(rest)),
                        static_cast<z_off_t>(rest));

    // The length is given explicitly because the header holds zero bytes, at which the string
    // constructor would otherwise stop.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    out.reserve(out.size() + piece.size() * pieces + tail.size() + 8);
    for (std::uint64_t i = 0; i < pieces; ++i) out += piece;
    out += tail;
    // The gzip trailer is little-endian whatever the host's byte order: 0x00100000 is appended as
    // 00 00 10 00.
    auto le32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(static_cast<std::uint32_t>(crc));
    // The trailer holds the length modulo 2^32, so a 5 GiB stream records 1 GiB (0x40000000).
    le32(static_cast<std::uint32_t>(n & 0xFFFFFFFFU));
    return out;
}

std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is still zero, so bind lets the kernel choose one and getsockname writes the
    // choice back into `a`. Listen is never called on this socket.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    // Port 0 would mean "any port" to the code under test, not a closed one.
    if (!bound) throw std::runtime_error("closed_port: no loopback port to be had");
    return ntohs(a.sin_port);
}

SilentListener::SilentListener() {
    // No accept follows anywhere in this class: a client gets its connection from the kernel's
    // backlog and then waits for bytes that do not come.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::host() const { return "127.0.0.1:" + std::to_string(port_); }

// Owned jointly by the server object and its threads, each of which holds a shared_ptr copy. `mu`
// guards the settings, records and thread lists; `listen_fd` and `port` are written before the
// acceptor starts and only read while threads run.
struct FakeHttpServer::State {
    int listen_fd = -1;
    std::uint16_t port = 0;
    // Atomic because the read, send and accept loops test it without holding `mu`.
    std::atomic<bool> stop{false};

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<RecordedRequest> requests;
    std::vector<std::pair<std::pair<std::string, std::string>, FakeReply>> routes;
    FakeReply fallback = FakeReply::text("", 404);
    Handler handler;
    std::size_t connections = 0;
    std::size_t tls = 0;
    // Sockets whose connection thread has not yet closed them; the destructor shuts these down to
    // wake threads blocked on them.
    std::set<int> open_fds;
    std::vector<std::thread> threads;
    // Connection threads that have ended and wait to be joined.
    std::vector<std::thread::id> finished;
    bool recording = true;
    std::thread acceptor;

    // Sleeps up to `d`; returns early (false) when the server stops.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        // Waiting on `cv` releases `mu`, so other connections go on while this one sleeps.
        // Recorded requests also notify `cv`; the predicate sends such wake-ups back to sleep for
        // the remaining time.
        return !cv.wait_for(lock, d, [this] { return stop.load(); });
    }

    // Waits for the socket to be readable, in ticks; false when stopping or on a hang-up without data.
    bool readable(int fd) const {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(kTick.count()));
            // Any event counts here, a hang-up or an error included; the recv in read_more then
            // returns 0 or -1, which ends the connection.
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }

    // Appends what arrives to `buf`; false on end of stream, error or stop.
    bool read_more(int fd, std::string& buf) const {
        if (!readable(fd)) return false;
        char tmp[16384];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could kill the whole test process. A partial send is normal, and the loop
            // goes on with what is left.
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    FakeReply pick(const RecordedRequest& req) {
        Handler h;
        {
            std::lock_guard lock(mu);
            // Copied under the lock, so set_handler can replace the handler while this copy is
            // still running.
            h = handler;
        }
        // Called unlocked: a handler may look at the server.
        if (h) {
            if (auto r = h(req)) return *r;
        }
        std::lock_guard lock(mu);
        // Walks from the newest route back. With ("", "/a") added first and ("GET", "/a") second,
        // a GET takes the second reply and a POST falls through to the first.
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            const auto& [key, reply] = *it;
            if ((key.first.empty() || key.first == req.method) && key.second == req.target) return reply;
        }
        return fallback;
    }

    // Reads one request from `buf` (refilled from `fd`); nullopt when the connection should end.
    std::optional<RecordedRequest> read_request(int fd, std::string& buf, std::size_t conn) {
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            // A request line starts with a letter. Giving up on another first byte at once avoids
            // waiting for a blank line that a TLS client, for one, would not send.
            if (!buf.empty() && (std::isalpha(static_cast<unsigned char>(buf[0])) == 0)) {
                if (static_cast<unsigned char>(buf[0]) == 0x16) {
                    std::lock_guard lock(mu);
                    ++tls;
                }
                return std::nullopt;
            }
            if (buf.size() > kMaxHead || !read_more(fd, buf)) return std::nullopt;
        }
        RecordedRequest req;
        req.connection = conn;
        std::string head = buf.substr(0, head_end);
        // What follows the blank line stays in `buf`: it is the start of the body, or of the next
        // request if the client sent several without waiting.
        buf.erase(0, head_end + 4);
        std::size_t pos = head.find("\r\n");
        std::string line = head.substr(0, pos);
        auto s1 = line.find(' ');
        auto s2 = line.rfind(' ');
        // Needs two separate spaces. In "GET /a HTTP/1.1" they are at 3 and 6, so the target is
        // the 2 characters from 4; with a single space both searches meet and the connection ends.
        if (s1 == std::string::npos || s2 == s1) return std::nullopt;
        req.method = line.substr(0, s1);
        req.target = line.substr(s1 + 1, s2 - s1 - 1);
        req.version = line.substr(s2 + 1);
        while (pos != std::string::npos) {
            std::size_t next = head.find("\r\n", pos + 2);
            // `pos` is at the line break before the header. For "GET / HTTP/1.1" followed by one
            // "Host: x" line it is 14, the header starts at 16, and `next` is npos, which as a
            // count takes everything to the end.
            req.header_lines.push_back(head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2));
            pos = next;
        }
        // Looked at before Content-Length, so a request that carries both is read as chunked.
        if (auto te = req.header("Transfer-Encoding"); te && ieq(*te, "chunked")) {
            while (true) {
                std::size_t eol;
                while ((eol = buf.find("\r\n")) == std::string::npos) {
                    if (!read_more(fd, buf)) return std::nullopt;
                }
                std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
                // Size line, its line break, the data and the data's line break must all be there.
                // A size line of "1a" means 26 bytes: eol is 2, so 2 + 2 + 26 + 2 = 32 bytes are
                // needed.
                while (buf.size() < eol + 2 + size + 2) {
                    if (req.body.size() + size > kMaxBody || !read_more(fd, buf)) return std::nullopt;
                }
                req.body.append(buf, eol + 2, size);
                buf.erase(0, eol + 2 + size + 2);
                // The last chunk has size zero and adds nothing to the body; its 5 bytes "0",
                // CRLF, CRLF were erased above, so `buf` now starts at the next request.
                if (size == 0) break;
            }
        } else if (auto cl = req.header("Content-Length")) {
            std::size_t len = std::stoul(*cl);
            if (len > kMaxBody) return std::nullopt;
            // Part or all of the body may have arrived together with the headers, so this reads
            // only what is still lacking.
            while (buf.size() < len) {
                if (!read_more(fd, buf)) return std::nullopt;
            }
            req.body = buf.substr(0, len);
            buf.erase(0, len);
        }
        return req;
    }

    // The body and the filler after it in writes of `r.trickle` bytes, each pushed out on its own and followed by a
    // pause, so the client reads them as separate pieces; false when the client hung up or the server stops.
    bool trickle(int fd, std::string_view body, const FakeReply& r) {
        // Without TCP_NODELAY the kernel may hold back small writes and merge them, and the client
        // would not see separate pieces.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Capped at 1 MiB so that a large `trickle` does not allocate as much; a bigger piece of
        // filler is made up of several sends with no pause between them.
        const std::string blanks(std::min<std::size_t>(r.trickle, std::size_t{1} << 20), ' ');
        std::uint64_t filler = r.filler;
        while (!body.empty() || filler > 0) {
            // One piece can span the end of the body and the start of the filler. With 5 body
            // bytes, 4 filler bytes and a trickle of 3, the pieces are 3 body, 2 body plus 1
            // filler, and 3 filler, with two pauses between them.
            for (std::size_t piece = r.trickle; piece > 0 && (!body.empty() || filler > 0);) {
                std::string_view part;
                if (!body.empty()) {
                    part = body.substr(0, std::min(piece, body.size()));
                    body.remove_prefix(part.size());
                } else {
                    part = std::string_view(blanks).substr(
                        0, static_cast<std::size_t>(std::min<std::uint64_t>({filler, piece, blanks.size()})));
                    filler -= part.size();
                }
                if (!send_all(fd, part)) return false;
                piece -= part.size();
            }
            if ((!body.empty() || filler > 0) && !pause(r.trickle_pause)) return false;
        }
        return true;
    }

    // Serves one scripted reply; false when the connection must close afterwards.
    bool answer(int fd, const RecordedRequest& req, const FakeReply& r) {
        // The delay comes before the fault is looked at, so a faulty reply can be delayed too.
        if (r.delay.count() > 0 && !pause(r.delay)) return false;
        using F = FakeReply::Fault;
        switch (r.fault) {
            case F::CloseWithoutReply:
                return false;
            case F::Hang:
                pause(r.hang);
                return false;
            case F::BadBytes:
                send_all(fd, "\x01\xff\xfe garbage, not HTTP\r\n\r\n");
                return false;
            default:
                break;
        }
        std::string body = r.body;
        // Three settings declare gzip, and the chain below ranks them: BadGzip beats `gzip_zeros`,
        // which beats `gzip`.
        bool gz = r.gzip || r.fault == F::BadGzip || r.gzip_zeros > 0;
        if (r.fault == F::BadGzip) {
            body = "this is not gzip at all";
        } else if (r.gzip_zeros > 0) {
            body = gzip_zeros(r.gzip_zeros);
        } else if (r.gzip) {
            body = gzip(body);
        }
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) + "\r\n";
        for (const auto& [k, v] : r.headers) out.append(k).append(": ").append(v).append("\r\n");
        if (gz) out += "Content-Encoding: gzip\r\n";
        bool head = req.method == "HEAD";
        // Uses the size after compression plus the filler, because that is what goes over the
        // wire: 5 body bytes and 65536 of filler declare 65541.
        out += "Content-Length: " + std::to_string(body.size() + r.filler) + "\r\n";
        if (r.close) out += "Connection: close\r\n";
        if (r.fault == F::StallHeaders) {
            // The blank line is added only further down, so the client is left waiting for the
            // headers to end.
            send_all(fd, out);
            pause(r.hang);
            return false;
        }
        out += "\r\n";
        if (r.fault == F::StallBody) {
            // The declared length covers the full body, so the client knows that more is due. A
            // 9-byte body sends 4 bytes; an empty one sends none.
            send_all(fd, out + body.substr(0, body.size() / 2));
            pause(r.hang);
            return false;
        }
        if (!head && r.trickle > 0) {
            if (!send_all(fd, out)) return false;
            return trickle(fd, body, r) && !r.close;
        }
        // A HEAD reply keeps the Content-Length of the full reply but sends no body bytes.
        if (!head) out += body;
        if (!send_all(fd, out)) return false;
        if (!head && r.filler > 0) {
            // Stops as soon as the client hangs up, as a client that caps the body does.
            const std::string blanks(std::max<std::size_t>(r.filler_piece, 1), ' ');
            for (std::uint64_t left = r.filler; left > 0 && !stop;) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, blanks.size()));
                if (!send_all(fd, std::string_view(blanks).substr(0, n))) return false;
                left -= n;
                // No pause follows the last piece, so the reply is finished as soon as its bytes
                // are out.
                if (r.filler_pause.count() > 0 && left > 0 && !pause(r.filler_pause)) return false;
            }
        }
        return !r.close;
    }

    void serve(int fd, std::size_t conn) {
        // Lives as long as the connection, so bytes read past one request are there for the next
        // read_request call.
        std::string buf;
        while (!stop) {
            auto req = read_request(fd, buf, conn);
            if (!req) break;
            {
                std::lock_guard lock(mu);
                // Recorded before the reply is sent: a client that has its answer will find the
                // request in requests(), provided recording is on.
                if (recording) requests.push_back(*req);
            }
            cv.notify_all();
            if (!answer(fd, *req, pick(*req))) break;
        }
        // Forgetting and closing the socket happen under one lock. Otherwise the destructor could
        // shut down a number already closed and perhaps reused for another socket. Reporting the
        // thread id is the thread's last act, so joining it later hardly waits.
        std::lock_guard lock(mu);
        open_fds.erase(fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        finished.push_back(std::this_thread::get_id());
    }

    // Moves the threads of ended connections out, to be joined without the lock. Caller holds `mu`.
    std::vector<std::thread> take_finished() {
        std::vector<std::thread> out;
        for (auto it = threads.begin(); it != threads.end();) {
            if (std::find(finished.begin(), finished.end(), it->get_id()) != finished.end()) {
                out.push_back(std::move(*it));
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
        finished.clear();
        return out;
    }

    void accept_loop(const std::shared_ptr<State>& self) {
        while (!stop) {
            pollfd p{listen_fd, POLLIN, 0};
            // A timeout or a failed poll goes back to the loop condition, which is where `stop` is
            // seen.
            if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) continue;
            // A server that runs for long (the demo's) would otherwise hold one ended thread per connection.
            std::vector<std::thread> ended;
            {
                std::lock_guard lock(mu);
                // Tested again under the lock, so a connection that arrives during shutdown is
                // closed here and gets no thread.
                if (stop) {
                    ::close(fd);
                    break;
                }
                open_fds.insert(fd);
                std::size_t conn = ++connections;
                ended = take_finished();
                // Started while `mu` is held: serve() needs the lock to report its end, so the
                // thread is in `threads` before its id can be in `finished`. Otherwise
                // take_finished could drop an id without finding its thread.
                threads.emplace_back([self, fd, conn] { self->serve(fd, conn); });
            }
            for (auto& t : ended) t.join();
        }
    }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(0) {}

FakeHttpServer::FakeHttpServer(std::uint16_t port) : state_(std::make_shared<State>()) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen on 127.0.0.1:" + std::to_string(port));
    }
    // With port 0 the kernel chose the number, so it is read back here for port(), host() and
    // url().
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    state_->listen_fd = fd;
    state_->port = ntohs(a.sin_port);
    auto s = state_;
    // Started last, when the state is filled in. The socket already listens by then, so a client
    // may connect as soon as the constructor returns.
    state_->acceptor = std::thread([s] { s->accept_loop(s); });
}

FakeHttpServer::~FakeHttpServer() {
    state_->stop = true;
    state_->cv.notify_all();
    // Joined first: after this no thread adds to `open_fds` or `threads`, so the pass below sees
    // every connection.
    if (state_->acceptor.joinable()) state_->acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mu);
        // Wakes threads blocked in send or recv. Only shutdown is used; each connection thread
        // still closes its own socket.
        for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
        // Taken out under the lock and joined without it, because each ending thread needs `mu`
        // for its cleanup in serve().
        threads.swap(state_->threads);
    }
    for (auto& t : threads) t.join();
    ::close(state_->listen_fd);
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }
std::string FakeHttpServer::host() const { return "127.0.0.1:" + std::to_string(state_->port); }
std::string FakeHttpServer::url(std::string_view target) const { return "http://" + host() + std::string(target); }

void FakeHttpServer::route(std::string method, std::string target, const FakeReply& reply) {
    std::lock_guard lock(state_->mu);
    // Adds without replacing: an earlier route for the same target stays and still answers methods
    // the newer one does not match.
    state_->routes.push_back({{std::move(method), std::move(target)}, reply});
}

void FakeHttpServer::set_default(FakeReply reply) {
    std::lock_guard lock(state_->mu);
    state_->fallback = std::move(reply);
}

// Affects later requests only: those already kept stay, and connections are still counted. While
// off, wait_for_requests sees no new ones.
void FakeHttpServer::set_recording(bool on) {
    std::lock_guard lock(state_->mu);
    state_->recording = on;
}

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(state_->mu);
    state_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mu);
    // Returns a copy, so the caller can go through it while connections add more.
    return state_->requests;
}

std::size_t FakeHttpServer::connections() const {
    std::lock_guard lock(state_->mu);
    return state_->connections;
}

std::size_t FakeHttpServer::tls_attempts() const {
    std::lock_guard lock(state_->mu);
    return state_->tls;
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(state_->mu);
    // Leaves the connection and TLS counts alone, and wait_for_requests counts from zero again
    // afterwards.
    state_->requests.clear();
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    // Checks the count before it sleeps, so requests that came in earlier count at once; serve()
    // notifies after each request.
    return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

}  // namespace testing_support
