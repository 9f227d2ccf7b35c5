// The gateway request helper: one call, a fresh client, https first, the reply as one JSON value.
#include "gw/request.hpp"

#include "util/json_parse.hpp"
#include "util/text.hpp"

namespace gw {

namespace http = util::http;

namespace {

// Deeper replies would only exhaust the stack of the writer that hands them on to the page.
constexpr std::size_t kMaxDepth = 128;

}  // namespace

// Sends one JSON request to the gateway and folds each handled failure into the same kind of
// object, so callers of gw_json get a JSON value either way. An empty host ends the call before a
// client is made; a missing reply, an incomplete one and an unparsable one are told apart
// afterwards. The two search helpers at the end work on raw text and need no valid document.
util::Json failure(std::string_view message) {
    util::Json j = util::Json::object();
    j["error"] = std::string(message);
    j["ok"] = false;
    return j;
}

std::optional<util::Json> parse_json_reply(std::string_view text) {
    auto value = util::parse_json(text, util::JsonRules{.max_depth = kMaxDepth});
    if (!value) return std::nullopt;
    return std::move(*value);
}

util::Json gw_json(std::string_view host, std::string_view method, std::string_view path,
                   const std::optional<std::string>& token, util::Json body, http::Carries carries) {
    std::string h = http::normalize_host(host);
    if (h.empty()) return failure(kNoServer);

    http::Client client(http::Options{.timeout = kRequestTimeout, .max_redirects = kMaxRedirects});
    http::Request req;
    req.max_body = kMaxReplyBytes;
    if (method == "GET") {
        req.method = "GET";
    } else {
        req.method = "POST";
        // Serialised before body is cleared below. A GET skips this branch, so its body is dropped
        // unsent.
        req.body = util::dump(body);
        req.headers.emplace_back("Content-Type", "application/json");
    }
    body = nullptr;  // taken over: dropped once written
    if (token) {
        req.headers.emplace_back("Authorization", "Bearer " + *token);
        // A token overrides what the caller passed, so forgetting to mark such a request cannot
        // send it as Public.
        carries = http::Carries::Secret;
    }

    http::Fetched f = http::fetch_https_first(client, h, path, std::move(req), carries);
    if (!f.result) return failure(kUnreachable);
    if (!f.result->complete) return failure(kBadResponse);
    auto value = parse_json_reply(f.result->body);
    if (!value) return failure(kBadResponse);
    return std::move(*value);
}

std::string qenc(std::string_view text) { return http::percent_encode(text); }

std::optional<std::string> json_str_field(std::string_view text, std::string_view key) {
    // The quotes are part of the search, so "ticket" does not match inside "ticket_id".
    std::string quoted = "\"" + std::string(key) + "\"";
    auto at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    auto colon = text.find(':', at + quoted.size());
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = util::trim_space(text.substr(colon + 1));
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    // Starts at 1 to skip the opening quote. For {"ticket":"ab"} the key is at 1, the colon at 9,
    // rest begins at the value's quote and close is 3, which yields the 2 characters ab.
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
}

std::optional<std::string> xml_attr(std::string_view text, std::string_view name) {
    std::string open = std::string(name) + "=\"";
    auto at = text.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    auto start = at + open.size();
    auto close = text.find('"', start);
    if (close == std::string_view::npos) return std::nullopt;
    // An empty attribute gives an empty string, not nullopt, so callers must check for both.
    return std::string(text.substr(start, close - start));
}

}  // namespace gw
