// The host's pure rules (and the texture scope check, which asks the file system for real paths).
#include "host/rules.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/links.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace host {

LogicalSize fit_target(double monitor_w_px, double monitor_h_px, double scale) {
    if (scale <= 0) scale = 1;
    return {std::max(monitor_w_px / scale - kFitMarginW, kFitMinW),
            std::max(monitor_h_px / scale - kFitMarginH, kFitMinH)};
}

std::optional<LogicalSize> fit_window(double monitor_w_px, double monitor_h_px, double scale, double outer_w_px,
                                      double outer_h_px) {
    if (scale <= 0) scale = 1;
    const LogicalSize target = fit_target(monitor_w_px, monitor_h_px, scale);
    const LogicalSize outer{outer_w_px / scale, outer_h_px / scale};
    const LogicalSize next{std::min(outer.width, target.width), std::min(outer.height, target.height)};
    if (outer.width > next.width + kFitTolerance || outer.height > next.height + kFitTolerance) return next;
    return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hex(s[i + 1]);
            const int lo = hex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

std::vector<std::string> asset_candidates(std::string_view request_path) {
    const std::string index = "/index.html";
    std::string_view p = request_path;
    if (p.ends_with('/')) p.remove_suffix(1);
    std::optional<std::string> decoded = percent_decode(p);
    if (!decoded) return {index};
    // A view of the decoded text rather than a string moved out of the optional: GCC 12 takes the moved-from
    // string's small buffer for uninitialised (a false -Wmaybe-uninitialized).
    std::string_view path = *decoded;
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) return {index};
    const std::string asset = "/" + std::string(path);
    return {asset, asset + ".html", asset + "/index.html", index};
}

std::string_view content_type_for(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
        {".html", "text/html"}, {".htm", "text/html"},         {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},       {".gif", "image/gif"},      {".webp", "image/webp"},
        {".bmp", "image/bmp"},  {".ico", "image/x-icon"},      {".tga", "image/x-tga"},    {".dds", "image/vnd-ms.dds"},
        {".ttf", "font/ttf"},   {".otf", "font/otf"},          {".woff2", "font/woff2"},   {".txt", "text/plain"},
    }};
    const auto slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string ext = util::ascii_lower(base.substr(dot));
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return {};
}

namespace {

bool under(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

bool has_dot_dot(const fs::path& p) {
    return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

}  // namespace

TextureScope texture_scope(const fs::path& game_dir) { return {game_dir / "game" / "Textures", game_dir}; }

TextureAnswer texture_lookup(const std::optional<TextureScope>& scope, std::string_view request_path) {
    TextureAnswer forbidden{403, {}};
    if (!scope) return forbidden;
    std::optional<std::string> decoded = percent_decode(request_path);
    if (!decoded || decoded->empty() || decoded->front() != '/') return forbidden;
    const fs::path wanted(*decoded);
    std::error_code ec;
    const fs::path real_root = fs::canonical(scope->root, ec);
    if (ec) return forbidden;
    const fs::path real_within = fs::canonical(scope->within, ec);
    if (ec || !under(real_within, real_root)) return forbidden;
    const fs::path real = fs::canonical(wanted, ec);
    if (ec) {
        // A missing file is "not found" only where the scope would have served it: judged by the real path of
        // the folders that do exist, so a link out of the scope answers the same whether its target exists.
        if (has_dot_dot(wanted)) return forbidden;
        const fs::path would_be = fs::weakly_canonical(wanted, ec);
        return {!ec && under(real_root, would_be) ? 404 : 403, {}};
    }
    if (!under(real_root, real) || !fs::is_regular_file(real, ec)) return forbidden;
    return {200, real};
}

bool is_app_uri(std::string_view uri) {
    const std::string origin(kAppOrigin);
    return uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?") ||
           uri.starts_with(origin + "#");
}

Navigation navigation_verdict(std::string_view uri, bool user_click, bool new_window) {
    if (is_app_uri(uri)) return new_window ? Navigation::Refuse : Navigation::Allow;
    // The empty documents of the engine itself show nothing from outside.
    if (!new_window && (uri == "about:blank" || uri == "about:srcdoc")) return Navigation::Allow;
    if (user_click && app::url_scheme_allowed(uri)) return Navigation::OpenOutside;
    return Navigation::Refuse;
}

std::string message_too_large_text() {
    return "message too large for the launcher: more than " + std::to_string(kMaxMessageBytes) + " bytes";
}

std::string acl_refusal(std::string_view op) { return "Command " + std::string(op) + " not allowed by ACL"; }

bool window_op_granted(const std::vector<std::string>& granted, std::string_view op) {
    return std::find(granted.begin(), granted.end(), op) != granted.end();
}

std::optional<WebDataDirs> web_data_dirs() {
    const auto home = util::app_home();
    if (!home) return std::nullopt;
    const std::string name = std::string(util::kAppDirName) + "-web";
    WebDataDirs dirs;
    dirs.data = home->parent_path() / name;
    if (auto cache = util::env_get("XDG_CACHE_HOME"); cache && !cache->empty()) {
        dirs.cache = fs::path(*cache) / name;
    } else if (auto h = util::env_get("HOME"); h && !h->empty()) {
        dirs.cache = fs::path(*h) / ".cache" / name;
    } else {
        dirs.cache = dirs.data / "cache";
    }
    return dirs;
}

}  // namespace host
