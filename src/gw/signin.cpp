// Sign-in and game tickets through the gateway's two form endpoints, and the service status probe.
#include <chrono>
#include <cstdint>

#include "gw/gw.hpp"
#include "gw/request.hpp"
#include "util/text.hpp"

namespace gw {

namespace http = util::http;

namespace {

// Signs a user in, fetches a game ticket and probes the service, each with its own client and no
// state kept between calls. Sign-in and ticket follow the same path: check host and user name
// before any traffic, post the same form marked as Secret, then search the reply text for the
// fields they need. A ticket request therefore does not depend on an earlier sign-in, as it
// carries the password again. The probe sends no credentials and parses its reply as JSON.
constexpr const char* kLoginPath = "/common/login/check.jhtml";
constexpr const char* kTicketPath = "/launcher/ticket";
constexpr const char* kStatusPath = "/status";
constexpr const char* kEnterUsername = "Enter a username.";
constexpr const char* kInvalidLogin = "Invalid username or password.";
constexpr const char* kNotLoggedIn = "Not logged in.";
constexpr const char* kTicketDenied = "Ticket denied.";
constexpr const char* kLoggedInMarker = "loggedIn=\"true\"";
// 10 << 20 is 10485760 bytes, or 10 MiB.
constexpr std::uint64_t kMaxFormReply = 10U << 20;
// Much shorter than kRequestTimeout, so a silent server delays the status answer only briefly.
constexpr std::chrono::milliseconds kStatusTimeout{1200};

http::Client gateway_client(std::chrono::milliseconds timeout) {
    return http::Client(http::Options{.timeout = timeout, .max_redirects = kMaxRedirects});
}

// screenName=…&password=…, both form-encoded.
http::Request form_request(const std::string& user, const std::string& password) {
    http::Request req;
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Encoding both values keeps a "&" or "=" in a password from being read as a field separator.
    req.body = "screenName=" + http::form_encode(user) + "&password=" + http::form_encode(password);
    req.max_body = kMaxFormReply;
    return req;
}

// The reply text when a reply arrived whose whole body could be read.
std::optional<std::string> reply_text(const http::Fetched& f) {
    if (!f.result || !f.result->complete) return std::nullopt;
    return util::lossy_utf8(f.result->body);
}

}  // namespace

LoginOut gw_login_cmd(const std::string& host, const std::string& username, const std::string& password) {
    LoginOut out;
    std::string h = http::normalize_host(host);
    // Only the user name is trimmed; spaces in the password may belong to it and are sent as
    // given.
    std::string user(util::trim_space(username));
    if (h.empty()) {
        out.error = kNoServer;
        return out;
    }
    if (user.empty()) {
        out.error = kEnterUsername;
        return out;
    }
    http::Client client = gateway_client(kRequestTimeout);
    // Judges a reply for the fetch and again below. An error status counts as unreachable here, so
    // that an error page is not reported as a wrong password.
    auto usable = [](const http::Reply& r) { return r.status < 400 && r.complete; };
    http::Fetched f =
        http::fetch_https_first(client, h, kLoginPath, form_request(user, password), http::Carries::Secret, usable);
    if (!f.result || !usable(*f.result)) {
        out.error = kUnreachable;
        return out;
    }
    std::string text = util::lossy_utf8(f.result->body);
    // Success is decided by this exact text, not by the status code: a complete 200 reply without
    // it is a refused login.
    if (text.find(kLoggedInMarker) == std::string::npos) {
        out.error = kInvalidLogin;
        return out;
    }
    auto screen = xml_attr(text, "screenName");
    out.ok = true;
    // Prefers the gateway's spelling of the name; a missing or empty attribute falls back to the
    // trimmed input.
    out.screen_name = (screen && !screen->empty()) ? *screen : user;
    return out;
}

TicketOut gw_ticket_cmd(const std::string& host, const std::string& username, const std::string& password) {
    TicketOut out;
    std::string h = http::normalize_host(host);
    std::string user(util::trim_space(username));
    if (h.empty() || user.empty()) {
        out.error = kNotLoggedIn;
        return out;
    }
    http::Client client = gateway_client(kRequestTimeout);
    // The status is left out on purpose of this test: a refusal such as a 403 can still carry an
    // "error" text, which is passed on below.
    auto readable = [](const http::Reply& r) { return r.complete; };
    http::Fetched f =
        http::fetch_https_first(client, h, kTicketPath, form_request(user, password), http::Carries::Secret, readable);
    auto text = reply_text(f);
    if (!text) {
        out.error = kUnreachable;
        return out;
    }
    // A non-empty ticket wins even if the reply also has an "error" field. An empty one is treated
    // as a refusal.
    auto ticket = json_str_field(*text, "ticket");
    if (ticket && !ticket->empty()) {
        out.ok = true;
        out.ticket = *ticket;
        return out;
    }
    auto err = json_str_field(*text, "error");
    out.error = err ? *err : std::string(kTicketDenied);
    return out;
}

StatusOut status_cmd(const std::string& host) {
    StatusOut out;
    std::string h = http::normalize_host(host);
    if (h.empty()) return out;
    http::Client client = gateway_client(kStatusTimeout);
    // The value read while judging a reply, so no reply is parsed twice.
    std::optional<util::Json> parsed;
    // Captures parsed by reference and overwrites it, so a reply that is not JSON leaves it empty.
    auto usable = [&parsed](const http::Reply& r) {
        if (r.status >= 400 || !r.complete) return false;
        parsed = parse_json_reply(r.body);
        return parsed.has_value();
    };
    http::Request req;
    req.max_body = kMaxReplyBytes;
    http::Fetched f = http::fetch_https_first(client, h, kStatusPath, std::move(req), http::Carries::Public, usable);
    // The repeat's reply is not passed through `usable`: judge it here.
    if (!f.result || (!parsed && !usable(*f.result))) return out;
    const util::Json& v = *parsed;
    // Valid JSON that is not an object, such as [], has no members, so the flags below take their
    // defaults and the host still counts as reachable.
    auto member = [&](const char* key) -> const util::Json* {
        if (!v.is_object()) return nullptr;
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    };
    // A value of another type, such as 1 or "true", counts as absent. A reply of {} thus reports
    // the gateway up, but database and game server down.
    auto flag = [&](const char* key, bool otherwise) {
        const util::Json* m = member(key);
        return (m != nullptr && m->is_boolean()) ? m->get<bool>() : otherwise;
    };
    out.reachable = true;
    out.gateway = flag("gateway", true);
    out.database = flag("database", false);
    out.game_server = flag("game_server", false);
    // A missing, fractional or negative count leaves players at its initial value.
    if (const util::Json* p = member("players"); p != nullptr && p->is_number_integer()) {
        if (p->is_number_unsigned()) {
            out.players = static_cast<std::uint32_t>(p->get<std::uint64_t>());
        } else if (p->get<std::int64_t>() >= 0) {
            out.players = static_cast<std::uint32_t>(p->get<std::int64_t>());
        }
    }
    return out;
}

}  // namespace gw
