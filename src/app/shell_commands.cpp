// The application commands that talk to the desktop: locate, open_url, restart, menu_init.
#include <array>

#include "app/app.hpp"
#include "app/links.hpp"
#include "game_config/settings.hpp"
#include "util/fs.hpp"
#include "util/game_dirs.hpp"
#include "util/json.hpp"

namespace app {

namespace {
// Carries out the commands that involve the desktop or the game folder, with checks ahead of any
// effect. open_url hands an address on only after url_scheme_allowed accepts it; for mail that
// check walks the query fields through names_attachment, which compares names normalised by
// field_name. locate remembers a folder only after it passes the game folder test, and menu_init
// reports the resolved folder.
constexpr std::array<std::string_view, 4> kUrlSchemes = {"http", "https", "mailto", "tel"};
constexpr std::string_view kUrlRefused = "Not allowed to open url ";
constexpr std::array<std::string_view, 2> kAttachFields = {"attach", "attachment"};

// Returns 0 to 15, or -1 for any other character, which field_name tells apart by sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A header field name of a mail address, its escapes decoded (a malformed one stays as written).
std::string field_name(std::string_view field) {
    // Without a '=' the find gives npos and the whole field is the name, so a bare "attach" is
    // still recognised.
    const std::string_view name = field.substr(0, field.find('='));
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Both digits must lie inside the name before they are read. For "%61ttach" hi is 6 and lo
        // is 1, so 6 * 16 + 1 = 97 gives 'a' and the name becomes "attach"; a trailing "%6" is
        // kept as written.
        const int hi = name[i] == '%' && i + 2 < name.size() ? hex_digit(name[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_digit(name[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += name[i];
        }
    }
    return util::ascii_lower(out);
}

// Mail programs attach the files an address names in such a field, so a page could mail the player's files.
bool names_attachment(std::string_view mail) {
    const auto query = mail.find('?');
    if (query == std::string_view::npos) return false;
    std::string_view rest = mail.substr(query + 1);
    // Each field is checked before the end test, so the last one counts too: "subject=x&Attach=y"
    // passes over "subject" first, then matches "attach" on the second round.
    for (;;) {
        const auto amp = rest.find('&');
        const std::string name = field_name(rest.substr(0, amp));
        for (std::string_view f : kAttachFields) {
            if (name == f) return true;
        }
        if (amp == std::string_view::npos) return false;
        rest.remove_prefix(amp + 1);
    }
}

}  // namespace

bool url_scheme_allowed(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string scheme = util::ascii_lower(url.substr(0, colon));
    for (std::string_view s : kUrlSchemes) {
        if (scheme != s) continue;
        // Web addresses need an authority; a bare "https:" names nothing to open.
        if (s == "http" || s == "https") return url.substr(colon + 1).starts_with("//") && url.size() > colon + 3;
        if (s == "mailto") return url.size() > colon + 1 && !names_attachment(url.substr(colon + 1));
        return url.size() > colon + 1;
    }
    return false;
}

std::string url_refused_text(std::string_view url) { return std::string(kUrlRefused) + std::string(url); }

std::optional<std::string> locate(util::AppHandle& handle) {
    std::optional<std::string> chosen = handle.choose_folder();
    // A relative path would point elsewhere once the working directory changed, so only an
    // absolute one goes on; a cancelled dialog ends here too.
    if (!chosen || chosen->empty() || chosen->front() != '/') return std::nullopt;
    const std::filesystem::path dir(*chosen);
    if (!util::is_game_dir(dir)) return std::nullopt;
    install::remember_game_dir(dir);
    return util::path_text(dir);
}

void restart(util::AppHandle& handle) { handle.restart(); }

util::Status open_url(util::AppHandle& handle, const std::string& url) {
    if (!url_scheme_allowed(url)) return util::fail(url_refused_text(url));
    return handle.open_url(url);
}

MenuInit menu_init() {
    // Used for the log line alone; the answer below rests on resolve_game_dir.
    std::optional<std::filesystem::path> clone;
    if (auto home = util::app_home(); home && util::is_game_dir(*home / "game")) clone = *home / "game";
    util::log_line("menu_init: original=" + util::debug_opt_path(install::resolve_original_dir()) + " clone=" +
                   util::debug_opt_path(clone) + " resolved=" + util::debug_opt_path(install::resolve_game_dir()));
    MenuInit out;
    const auto game = install::resolve_game_dir();
    // The untouched record, with found false and an empty host, is the answer when no folder
    // resolves.
    if (!game) return out;
    out.found = true;
    out.game_dir = util::path_text(*game);
    out.textures_dir = util::path_text(*game / "game" / "Textures");
    out.host = game_config::read_settings(*game).host;
    return out;
}

}  // namespace app
