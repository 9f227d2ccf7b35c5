// The libcurl client, the encodings and the host rules of util/http.hpp.
#include "util/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "build_config.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace util::http {

namespace {

// Sends single HTTP requests through a reusable libcurl handle and supplies the encoders and host
// rules that callers build URLs with. Client::perform checks the URL and headers, sets the handle
// up afresh, then lets curl call on_header and on_write, which fill a Transfer on perform's stack.
// Those callbacks judge redirects, enforce the body limit and feed the caller's sink; afterwards
// perform turns curl's code and the Transfer's flags into a complete reply, an incomplete one or a
// failure. fetch_https_first sits on top, trying https and then, where may_use_plain_http allows,
// http. curl's global set-up must come before other curl use, so the Client constructor and
// redirect_allowed both run it through a once flag.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Writes one byte as a percent sign and two upper-case hex digits, high half first: 0x2F becomes
// "%2F".
void append_hex(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Accepts one to five decimal digits up to 65535. The length test comes first, so the sum stays at
// 99999 or less and cannot overflow; "65536" fails only at the last comparison.
bool valid_port(std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

bool is_loopback_v4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        std::string_view part = s.substr(i, j - i);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        // The part holds one to three digits by now, so stoi can neither throw nor overflow.
        if (std::stoi(std::string(part)) > 255) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (j == s.size()) break;
        if (s[j] != '.') return false;
        i = j + 1;
    }
    return parts == 4;
}

// Refuses an empty name, blanks, controls, bytes outside ASCII and the colon, which would end the
// name early and turn the rest into its value.
bool valid_header_name(std::string_view n) {
    if (n.empty()) return false;
    return std::ranges::none_of(n, [](unsigned char c) { return c <= 0x20 || c >= 0x7F || c == ':'; });
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One component of a parsed URL, or nothing when curl reports an error, as it does for a part the
// URL lacks. curl allocates the text, so it is copied and then released with curl_free.
std::optional<std::string> url_part(CURLU* u, CURLUPart what) {
    char* part = nullptr;
    if (curl_url_get(u, what, &part, 0) != CURLUE_OK || part == nullptr) return std::nullopt;
    std::string out(part);
    curl_free(part);
    return out;
}

// `location` resolved against `base` the way curl resolves it when it follows the redirect.
std::optional<std::string> resolve_location(const char* base, const std::string& location) {
    CurlUrl u(curl_url());
    if (!u || base == nullptr || curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return std::nullopt;
    // Setting a URL on a handle that already holds one resolves it relative to the first: a
    // Location of "z" on a page at "/x/y" gives "/x/z" on the same host. The flags let curl encode
    // spaces and other bytes instead of rejecting them.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return std::nullopt;
    }
    return url_part(u.get(), CURLUPART_URL);
}

// State of one perform call, shared with the callbacks through curl's user pointer. A callback can
// only tell curl to stop, so the flags here carry the actual reason back to perform.
struct Transfer {
    CURL* curl = nullptr;
    const Request* request = nullptr;
    Reply reply;
    bool headers_done = false;  // the blank line after the last status line arrived
    bool over_limit = false;
    bool sink_refused = false;
    bool out_of_memory = false;
    std::uint64_t sunk = 0;                       // body bytes handed to `Request::on_body`
    std::optional<std::string> refused_redirect;  // the target of a redirect that was not followed
};

// At the end of a redirect's headers, before curl connects anywhere else: stop when its target is not allowed.
bool redirect_refused(Transfer& t) {
    // A strict request needs no check here, because its protocol list already limits redirects to
    // https.
    if (t.reply.status < 300 || t.reply.status >= 400 || t.request->https_strict) return false;
    auto location = t.reply.header("Location");
    if (!location || location->empty()) return false;  // curl follows no empty Location either
    // At this point the effective URL is the one that just answered, which is the base a relative
    // Location must be resolved against.
    const char* current = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &current);
    auto target = resolve_location(current, *location);
    if (target && redirect_allowed(*target, t.request->https_only_redirects)) return false;
    // A target that cannot be resolved counts as refused too, and is then reported as the raw
    // Location text.
    t.refused_redirect = target ? *target : *location;
    return true;
}

// No exception may unwind through curl's frames: a failure here ends the transfer instead.
size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    try {
        std::string_view line(data, size * n);
        // A status line starts a new reply, after a 1xx or a followed redirect for instance.
        // Dropping the earlier headers keeps a Location from a previous hop from being taken for
        // one of the final reply.
        if (line.starts_with("HTTP/")) {
            t->reply.headers.clear();
            t->headers_done = false;
            auto sp = line.find(' ');
            // Takes the three characters after the first space, so "HTTP/1.1 302 Found" gives 302.
            // A line without a space gives 0, which perform later replaces with curl's own
            // response code if the transfer succeeds.
            t->reply.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
            return size * n;
        }
        if (line == "\r\n" || line == "\n") {
            t->headers_done = true;
            // Returning 0 for a non-empty line makes curl abort with a write error, before it
            // follows the redirect.
            return redirect_refused(*t) ? 0 : size * n;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t->reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                          std::string(trim(line.substr(colon + 1))));
        }
        return size * n;
    } catch (...) {
        t->out_of_memory = true;
        return 0;
    }
}

// Likewise: an allocation that fails, or a sink that throws, ends the transfer with the reply incomplete.
size_t on_write(char* data, size_t size, size_t n, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    // curl has already undone any gzip encoding here, so the size limit applies to the decoded
    // bytes.
    std::string_view chunk(data, size * n);
    if (t->request->on_body) {
        // A sink takes only a reply's own bytes: an error reply's body is never wanted, and ends the transfer.
        if (t->reply.status >= 400) return 0;
        // Compares against the room left rather than adding, which cannot wrap because sunk never
        // passes the limit. With a limit of 100 and 90 sunk, a chunk of 10 is taken and one of 11
        // is refused whole.
        if (t->request->max_body && chunk.size() > *t->request->max_body - t->sunk) {
            t->over_limit = true;
            return 0;
        }
        t->sunk += chunk.size();
        try {
            if (t->request->on_body(chunk)) return chunk.size();
        } catch (...) {
            // Refused like a sink that answered false.
        }
        t->sink_refused = true;
        return 0;
    }
    // The limit is tested before appending, so the stored body never exceeds it and keeps what
    // arrived earlier.
    if (t->request->max_body && t->reply.body.size() + chunk.size() > *t->request->max_body) {
        t->over_limit = true;
        return 0;
    }
    try {
        // A body of known length is held in one block of that size, not in one that doubled past it (a manifest
        // of the whole game is tens of MiB).
        if (t->reply.body.capacity() < t->reply.body.size() + chunk.size() && t->reply.body.empty()) {
            curl_off_t length = -1;
            if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
                (!t->request->max_body || static_cast<std::uint64_t>(length) <= *t->request->max_body)) {
                // Only a hint: for a gzip reply the announced length is the compressed size, and
                // append still grows the string when the decoded body is larger. Lengths over the
                // limit are not reserved, so a server cannot claim memory with a header alone.
                t->reply.body.reserve(static_cast<std::size_t>(length));
            }
        }
        t->reply.body.append(chunk);
    } catch (...) {
        t->out_of_memory = true;
        std::string().swap(t->reply.body);  // give the memory back at once; swapping allocates nothing
        return 0;
    }
    return chunk.size();
}

constexpr long kSinkBufferSize = 256L * 1024;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The first header of that name in order of arrival, compared without regard to ASCII case; later
// duplicates are ignored.
std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals_ascii(k, name)) return v;
    }
    return std::nullopt;
}

struct Client::Impl {
    Options options;
    CURL* curl = nullptr;
    std::string ca_file;  // set only by the test hooks
    std::string resolve;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->options = options;
    // A null handle is kept here and reported by perform, so construction itself does not signal
    // the failure.
    impl_->curl = curl_easy_init();
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Client::~Client() {
    // The defaulted move leaves impl_ null, hence the first test. The other members dereference
    // impl_ without one, so a moved-from client must not be used for requests.
    if (impl_ && impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

const Options& Client::options() const { return impl_->options; }

#ifdef QV_TESTING
void Client::trust_ca_file_for_tests(const std::string& pem_file) { impl_->ca_file = pem_file; }
void Client::resolve_for_tests(const std::string& entry) { impl_->resolve = entry; }
#endif

Result<Reply> Client::perform(const Request& request) {
    CURL* c = impl_->curl;
    if (c == nullptr) return fail("no HTTP handle");
    // The address ends up in the request line, where a space or line break would end it early.
    // Such URLs are refused rather than repaired; callers encode paths beforehand.
    for (unsigned char ch : request.url) {
        if (ch <= 0x20 || ch == 0x7F) return fail("refused: the address holds white space or control characters");
    }
    // curl keeps only a pointer to this list, so it has to live until curl_easy_perform has
    // returned.
    std::unique_ptr<curl_slist, SlistDeleter> list;
    // Appending returns the head of the list, or null with the old list untouched, which the
    // unique_ptr then still owns. On success the old pointer is released before the reset;
    // otherwise the reset would free the nodes that the new head still uses.
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next == nullptr) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name) || !valid_header_value(value)) {
            return fail("refused: header " + debug_str(name) + " would change the request");
        }
        // "Name;" is curl's way to send a header with an empty value.
        std::string line = name;
        line += value.empty() ? ";" : ": ";
        line += value;
        if (!add(line)) return fail("out of memory");
    }
    // No "Expect: 100-continue" round trip before a body.
    if (!add("Expect:")) return fail("out of memory");

    // Reset keeps the live connections, so the next request to the same server reuses one.
    curl_easy_reset(c);
    Transfer t;
    t.curl = c;
    t.request = &request;
    // Zeroed so that an empty text later means curl wrote no detail, and the generic text for the
    // code is used instead.
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    const Options& o = impl_->options;
    std::string agent = std::string("QuellmoorVantor/") + kVersion;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_strict ? "https" : "http,https");
    // Each redirect's own target is judged in `on_header`; this keeps every other scheme out as well.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.https_strict ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // Going past this count gives a curl error outside the body-phase set below, so the caller
    // gets a failure and not the last redirect reply.
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
    std::chrono::milliseconds timeout = o.timeout;
    std::chrono::milliseconds connect_timeout = o.connect_timeout;
    if (request.deadline) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now());
        // Zero must not reach curl, which reads it as no time-out at all. The cast drops
        // fractions, so less than one millisecond left is refused as well.
        if (left.count() <= 0) return fail("refused: the run's time is up");
        // The tighter limit wins: a time-out of 30000 ms with 12000 ms left becomes 12000, and a
        // time-out of 0 becomes 12000 too.
        timeout = timeout.count() > 0 ? std::min(timeout, left) : left;  // 0: no time-out of its own
        // A connect time-out of 0 is passed on and means curl's default; the overall limit set
        // above still bounds that phase.
        if (connect_timeout.count() > 0) connect_timeout = std::min(connect_timeout, left);
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    // Keeps curl from using signals for time-outs, which a program with several threads cannot
    // tolerate.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Besides sending the request header, this makes curl decode a gzip body before on_write sees
    // it.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // A sink takes large bodies straight to disk: bigger reads mean fewer calls and fewer writes per MiB.
    if (request.on_body) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kSinkBufferSize);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
    if (!impl_->ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, impl_->ca_file.c_str());
    // Declared outside the branch because curl reads the list during the transfer.
    std::unique_ptr<curl_slist, SlistDeleter> resolve;
    if (!impl_->resolve.empty()) {
        resolve.reset(curl_slist_append(nullptr, impl_->resolve.c_str()));
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    }
    if (request.method == "HEAD") {
        // Without this curl would wait for the body that a HEAD reply announces but never carries.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        // The explicit size lets the body hold NUL bytes. curl does not copy the data, so the
        // request must stay unchanged until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        // Setting the post fields already makes the request a POST; for other methods, such as
        // PUT, only the word in the request line is replaced.
        if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    const char* eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff != nullptr) t.reply.url = eff;
    std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    // Tested before the curl code, which for this case shows only the write error that on_header
    // provoked.
    if (t.refused_redirect) return fail("refused: a redirect to " + debug_str(*t.refused_redirect));
    if (rc == CURLE_OK) {
        if (t.reply.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
        return std::move(t.reply);
    }
    // A reply arrived when the headers of a final reply (not 1xx, not a redirect being followed) were read
    // and only the body then failed.
    bool redirecting = t.reply.status >= 300 && t.reply.status < 400 && t.reply.header("Location").has_value();
    // These codes can also occur before a reply, a connect time-out for example, so they count
    // only together with the finished headers tested next.
    bool body_phase = rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                      rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED;
    // A 200 whose connection drops halfway comes back as a reply with complete set to false, so
    // callers must check that field and not just whether a result exists. An error status with a
    // sink also ends here, since on_write stops its body.
    if (t.headers_done && t.reply.status >= 200 && !redirecting && body_phase) {
        t.reply.complete = false;
        t.reply.over_limit = t.over_limit;
        // The flags explain a stop that came from on_write; without one, curl's own text is the
        // best account.
        t.reply.error = t.over_limit      ? "reply body over the size limit"
                        : t.sink_refused  ? "body refused"
                        : t.out_of_memory ? "out of memory while reading the reply"
                                          : why;
        return std::move(t.reply);
    }
    // libcurl refuses a redirect to a scheme outside CURLOPT_REDIR_PROTOCOLS_STR as an unsupported protocol,
    // after the redirecting reply's headers came in.
    if (redirecting && rc == CURLE_UNSUPPORTED_PROTOCOL) return fail(std::string(kRedirectRefused));
    return fail(why);
}

// Encodes byte by byte, so UTF-8 text becomes one escape per byte and a slash is escaped too: "a
// b/c" gives "a%20b%2Fc". Use encode_path where slashes must stay separators.
std::string percent_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            append_hex(out, c);
        }
    }
    return out;
}

// Encodes the segments between slashes and keeps the slashes, empty segments included: "a b//c"
// gives "a%20b//c".
std::string encode_path(std::string_view rel_path) {
    std::string out;
    std::size_t i = 0;
    while (true) {
        auto slash = rel_path.find('/', i);
        out += percent_encode(rel_path.substr(i, slash == std::string_view::npos ? slash : slash - i));
        if (slash == std::string_view::npos) break;
        out += '/';
        i = slash + 1;
    }
    return out;
}

// The form variant differs from percent_encode in three ways: a space becomes "+", "*" stays as it
// is, and "~" becomes "%7E".
std::string form_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c == ' ') {
            out += '+';
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                   c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            append_hex(out, c);
        }
    }
    return out;
}

// Trims outer white space first and then all trailing slashes, so " localhost/ " becomes
// "localhost" and a path starting with a slash can be appended without doubling it.
std::string normalize_host(std::string_view host) {
    std::string_view h = util::trim_space(host);
    while (!h.empty() && h.back() == '/') h.remove_suffix(1);
    return std::string(h);
}

// Checks that the text can be placed after "://" without changing the URL's structure. A slash and
// a colon pass, because a host here may carry a port and a path prefix; whether the name exists is
// not checked.
bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    for (std::size_t i = 0; i < host.size();) {
        auto [cp, n] = util::utf8_at(host, i);
        // A length of 0 also has to leave the loop because the index would otherwise stop
        // advancing.
        if (n == 0) {  // bytes that are not UTF-8 have no place in a host
            return false;
        }
        // An "@" would turn what stands before it into user information, while "?" and "#" would
        // cut the host off and push the appended path into the query or fragment.
        if (cp < 0x80 && (is_control(static_cast<unsigned char>(cp)) || cp == ' ' || cp == '@' || cp == '?' ||
                          cp == '#' || cp == '\\')) {
            return false;
        }
        // The range 0x80 to 0x9F holds the C1 control characters.
        if (util::is_unicode_space(cp) || (cp >= 0x80 && cp < 0xA0)) return false;
        i += n;
    }
    return true;
}

// Refuses line breaks, which could start another header, along with the other controls, tab
// included. An empty value and bytes from 0x80 up pass.
bool valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](unsigned char c) { return is_control(c); });
}

// Judges the text alone, without a name lookup, and ignores anything from the first slash on.
// "[::1]:8080/x" is split into the address "::1" and the rest ":8080".
bool is_loopback_host(std::string_view host) {
    std::string_view auth = host.substr(0, host.find('/'));
    std::string_view name;
    if (auth.starts_with('[')) {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return false;
        std::string inner(auth.substr(1, close - 1));
        std::string_view rest = auth.substr(close + 1);
        if (!rest.empty() && !(rest[0] == ':' && valid_port(rest.substr(1)))) return false;
        in6_addr a{};
        // Comparing the parsed bytes accepts every spelling of the IPv6 loopback, the fully
        // written-out one too.
        return inet_pton(AF_INET6, inner.c_str(), &a) == 1 && std::memcmp(&a, &in6addr_loopback, sizeof a) == 0;
    }
    auto colon = auth.find(':');
    if (colon == std::string_view::npos) {
        name = auth;
    } else {
        // An IPv6 address without brackets fails here: "::1" is cut at its first colon, and ":1"
        // is no port. "localhost:" fails as well, on the empty port.
        if (!valid_port(auth.substr(colon + 1))) return false;
        name = auth.substr(0, colon);
    }
    return iequals_ascii(name, "localhost") || is_loopback_v4(name);
}

bool may_use_plain_http(std::string_view host, Carries what) {
    return what == Carries::Public || is_loopback_host(host);
}

// Judges an absolute URL, so a relative Location has to be resolved first. https always passes,
// http passes freely unless https_only is set and then only to a loopback host, and any other
// scheme or an unparsable target is refused.
bool redirect_allowed(std::string_view target, bool https_only) {
    global_init();
    CurlUrl u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(target).c_str(), 0) != CURLUE_OK) return false;
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (!scheme) return false;
    if (iequals_ascii(*scheme, "https")) return true;
    if (!iequals_ascii(*scheme, "http")) return false;
    if (!https_only) return true;
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!host) return false;
    auto port = url_part(u.get(), CURLUPART_PORT);  // absent when the URL names none
    return is_loopback_host(port ? *host + ":" + *port : *host);
}

// Adds no separator between host and path, so a non-empty path must bring its own leading slash.
std::string join_url(std::string_view scheme, std::string_view host, std::string_view path) {
    std::string out;
    out.reserve(scheme.size() + 3 + host.size() + path.size());
    out.append(scheme).append("://").append(host).append(path);
    return out;
}

Fetched fetch_https_first(Client& client, std::string_view host, std::string_view path, Request request, Carries what,
                          const std::function<bool(const Reply&)>& usable) {
    Fetched out;
    out.scheme = "https";
    if (!valid_host(host)) {
        out.result = fail("refused: the host " + debug_str(host) + " would change the request");
        return out;
    }
    // Keeps a request that carries a secret from being redirected to plain http on another
    // machine.
    if (what == Carries::Secret) request.https_only_redirects = true;
    request.url = join_url("https", host, path);
    out.result = client.perform(request);
    // Without a usable test, any reply counts as good, even an error status or an incomplete body;
    // only a failed perform then leads to the http attempt.
    bool good = out.result.has_value() && (!usable || usable(*out.result));
    if (good || !may_use_plain_http(host, what)) return out;
    // The second attempt replaces the first result entirely, even when https did answer with
    // something unusable. It repeats the same method, body and sink, so a sink may receive a
    // second body from its start after bytes of the first.
    request.url = join_url("http", host, path);
    out.scheme = "http";
    out.result = client.perform(request);
    return out;
}

}  // namespace util::http
