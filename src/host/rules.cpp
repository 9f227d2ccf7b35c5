// The host's pure rules, and the texture scheme's opening of a file beneath its folder.
#include "host/rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "app/links.hpp"
#include "util/beneath.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace host {

// Decides how large the window may be, which bundle keys and texture files a request may reach,
// where a navigation goes and which operations are granted. Most functions compute from their
// arguments alone; open_texture and its helpers touch the file system, and web_data_dirs reads the
// environment. Sizes in device pixels are divided by the scale before any comparison. Request
// paths are percent-decoded before they are split or matched, and open_texture checks first the
// path text and then the opened folders before it opens the file.
LogicalSize fit_target(double monitor_w_px, double monitor_h_px, double scale) {
    if (scale <= 0) scale = 1;
    // A 1920x1080 monitor at scale 2 is 960x540 logical; less the margins that is 920x420, and the
    // lower bound lifts the height, giving 920x600.
    return {std::max(monitor_w_px / scale - kFitMarginW, kFitMinW),
            std::max(monitor_h_px / scale - kFitMarginH, kFitMinH)};
}

std::optional<LogicalSize> fit_window(double monitor_w_px, double monitor_h_px, double scale, double outer_w_px,
                                      double outer_h_px) {
    // Repeated from fit_target because the outer size is divided by the scale here as well.
    if (scale <= 0) scale = 1;
    const LogicalSize target = fit_target(monitor_w_px, monitor_h_px, scale);
    const LogicalSize outer{outer_w_px / scale, outer_h_px / scale};
    // Each axis only ever shrinks: a 1000x900 window on a 1366x768 monitor at scale 1 has the
    // target 1326x648 and becomes 1000x648.
    const LogicalSize next{std::min(outer.width, target.width), std::min(outer.height, target.height)};
    // The tolerance keeps rounding from causing a resize: with a target height of 648, an outer
    // height of 649 is left alone.
    if (outer.width > next.width + kFitTolerance || outer.height > next.height + kFitTolerance) return next;
    return std::nullopt;
}

// A configured minimum of 900x700 with a fitted size of 920x600 gives 900x600.
PixelSize fitted_minimum(PixelSize configured, PixelSize fitted) {
    return {std::min(configured.width, fitted.width), std::min(configured.height, fitted.height)};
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
            // Both digits must exist: "%41" passes at i = 0 because 2 < 3, while "%4" is refused.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hex(s[i + 1]);
            const int lo = hex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so a raw NUL and "%00" are both refused; either would cut the
        // path short once it is used as a C string.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

// "/docs/" yields "/docs", "/docs.html", "/docs/index.html" and "/index.html", in that order. A
// malformed escape or an empty path yields the index alone, so the result is never empty.
std::vector<std::string> asset_candidates(std::string_view request_path) {
    const std::string index = "/index.html";
    std::string_view p = request_path;
    // One trailing slash goes before decoding, so an encoded "%2F" at the end is kept.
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
    // Only the last component is searched for a dot, so "a.b/readme" has no type rather than one
    // taken from the folder name.
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    // The table is in lower case, so "A.PNG" is matched as ".png".
    const std::string ext = util::ascii_lower(base.substr(dot));
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return {};
}

namespace {

// The part of `wanted` below `root`, compared name by name; none when `wanted` does not lie below `root` or names a
// parent folder anywhere. Empty and "." parts count for nothing.
std::optional<fs::path> below(const fs::path& root, const fs::path& wanted) {
    // Dropping empty and "." parts makes "/g/./Textures/" compare equal to "/g/Textures".
    // Comparing whole parts also keeps "/g/Textures2" from counting as below "/g/Textures", as a
    // plain prefix test would allow.
    auto parts = [](const fs::path& p) {
        std::vector<fs::path> out;
        for (const fs::path& part : p) {
            if (!part.empty() && part != ".") out.push_back(part);
        }
        return out;
    };
    const std::vector<fs::path> r = parts(root);
    const std::vector<fs::path> w = parts(wanted);
    if (w.size() < r.size() || !std::equal(r.begin(), r.end(), w.begin())) return std::nullopt;
    fs::path rel;
    for (auto it = w.begin() + static_cast<std::ptrdiff_t>(r.size()); it != w.end(); ++it) {
        if (*it == "..") return std::nullopt;
        rel /= *it;
    }
    return rel;
}

// Whether the open folder `dir` is the open folder `top` or lies inside it: judged by walking up from `dir` through
// its parent folders and comparing device and inode numbers, so no name on the way, link or not, plays a part.
bool folder_within(int dir, int top) {
    struct stat want {};
    if (::fstat(top, &want) != 0) return false;
    // A duplicate, because cur closes what it holds as the walk moves up, while dir still belongs
    // to the caller.
    util::Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (cur.fd < 0) return false;
    // Deeper than any path the system can name.
    for (int depth = 0; depth < PATH_MAX / 2; ++depth) {
        struct stat st {};
        if (::fstat(cur.fd, &st) != 0) return false;
        if (util::same_file(st, want)) return true;
        util::Fd up(::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat parent {};
        if (up.fd < 0 || ::fstat(up.fd, &parent) != 0) return false;
        // At the file system root, ".." leads back to the same folder, so an unchanged identity
        // means top was not met.
        if (util::same_file(parent, st)) return false;  // the top of the tree
        cur = std::move(up);
    }
    return false;
}

}  // namespace

TextureScope texture_scope(const fs::path& game_dir) { return {game_dir / "game" / "Textures", game_dir}; }

util::Result<TextureFile> open_texture(const std::optional<TextureScope>& scope, std::string_view request_path) {
    if (!scope) return util::fail("no texture folder in this run");
    std::optional<std::string> decoded = percent_decode(request_path);
    if (!decoded || decoded->empty() || decoded->front() != '/') return util::fail("not an absolute path");
    const fs::path wanted(*decoded);
    std::optional<fs::path> rel = below(scope->root, wanted);
    // The page may name the file by the root's resolved path instead. If the root cannot be
    // resolved, rel stays empty and the request is refused below.
    if (!rel) {
        std::error_code ec;
        const fs::path real_root = fs::canonical(scope->root, ec);
        if (!ec) rel = below(real_root, wanted);
    }
    if (!rel) return util::fail("outside the texture folder");
    auto within = util::open_root(scope->within);
    if (!within) return util::fail(within.error());
    auto root = util::open_root(scope->root);
    if (!root) return util::fail(root.error());
    // Checked on the descriptors already open, and the file is then opened from that same root
    // descriptor, so renaming or relinking the root's path in between cannot change which folder
    // was checked.
    if (!folder_within(root->fd, within->fd)) return util::fail("the texture folder lies outside the game folder");
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is then refused like any non-file.
    auto file = util::open_beneath(root->fd, *rel, O_RDONLY | O_NONBLOCK);
    if (!file) return util::fail(file.error());
    struct stat st {};
    // Type and size come from the open descriptor, not from a second lookup by name, so they
    // describe the very file that will be read.
    if (::fstat(file->fd, &st) != 0) return util::fail(util::sys_error(errno));
    if (!S_ISREG(st.st_mode)) return util::fail("not a regular file");
    std::string type(content_type_for(rel->filename().native()));
    if (type.empty()) type = "application/octet-stream";
    return TextureFile{std::move(*file), static_cast<std::uint64_t>(st.st_size), std::move(type)};
}

bool is_app_uri(std::string_view uri) {
    const std::string origin(kAppOrigin);
    return uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?") ||
           uri.starts_with(origin + "#");
}

Navigation navigation_verdict(std::string_view uri, bool user_click, bool new_window) {
    // Tested first, so an app address never reaches the desktop: even a clicked link that asks for
    // a new window is refused.
    if (is_app_uri(uri)) return new_window ? Navigation::Refuse : Navigation::Allow;
    // The empty documents of the engine itself show nothing from outside.
    if (!new_window && (uri == "about:blank" || uri == "about:srcdoc")) return Navigation::Allow;
    // Both conditions are needed: a script or redirect without a click cannot open an outside
    // address, and a click cannot open a scheme that is not allowed.
    if (user_click && app::url_scheme_allowed(uri)) return Navigation::OpenOutside;
    return Navigation::Refuse;
}

std::string message_too_large_text() {
    return "message too large for the launcher: more than " + std::to_string(kMaxMessageBytes) + " bytes";
}

std::string acl_refusal(std::string_view op) { return "Command " + std::string(op) + " not allowed by ACL"; }

bool window_op_granted(const std::vector<std::string>& granted, std::string_view op) {
    // The match is exact and case-sensitive, and an empty list grants nothing.
    return std::find(granted.begin(), granted.end(), op) != granted.end();
}

std::optional<WebDataDirs> web_data_dirs() {
    const auto home = util::app_home();
    if (!home) return std::nullopt;
    const std::string name = std::string(util::kAppDirName) + "-web";
    WebDataDirs dirs;
    dirs.data = home->parent_path() / name;
    // A variable that is set but empty counts as unset, since joining to it would give a path
    // relative to the working directory. With XDG_CACHE_HOME set to "/c", the cache is "/c/" plus
    // name; without either variable it goes inside the data folder.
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
