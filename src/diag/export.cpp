// The diagnostics export: collection, ticket redaction, destination folder and the command.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "diag/diag.hpp"
#include "util/beneath.hpp"
#include "util/env.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/game_dirs.hpp"
#include "util/json.hpp"
#include "util/read_bounded.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"

namespace diag {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBuildingBlocksPrefix = "BuildingBlocks_";
constexpr std::string_view kArchivePrefix = "QuellmoorVantor-diagnostics-";
constexpr std::string_view kArchiveSuffix = ".zip";
// The stamp of an archive name: a digit at every 0, a dash at every dash.
constexpr std::string_view kStampShape = "0000-00-00-00-00-00";
// Exports of this process write one at a time, so two in the same second (one archive name) never wait on each
// other's lock; another launcher's export is kept off by the lock alone.
std::mutex g_export_write;
// Shorter values would blank out ordinary words of the logs; gateway tickets are far longer.
constexpr std::size_t kMinScrubbedTicket = 8;
// The most of any one file the archive holds: the newest 16 MiB of a log tell more than its whole history.
constexpr std::uint64_t kCollectedCap = std::uint64_t{16} << 20;

// Decodes the UTF-8 sequence at `i` and advances past it; a byte that is not valid UTF-8 reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    util::Utf8Char ch = util::utf8_at(s, i);
    i += ch.len == 0 ? 1 : ch.len;
    return ch.len == 0 ? U'\uFFFD' : ch.code;
}

// Whether the line, leading white space removed and lower-cased, begins with "ticket". Of all
// of Unicode only the ASCII letters and KELVIN SIGN (U+212A, lower-cased to "k") lower-case into
// those six letters on their own.
bool is_ticket_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t at = i;
        if (!util::is_unicode_space(next_code_point(line, i))) {
            i = at;
            break;
        }
    }
    static constexpr std::string_view kWord = "ticket";
    for (char want : kWord) {
        if (i >= line.size()) return false;
        char32_t c = next_code_point(line, i);
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (c == 0x212A) c = 'k';
        if (c != static_cast<char32_t>(want)) return false;
    }
    return true;
}

// Lines split at line feeds, a carriage return before a line feed dropped with it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

bool valid_utf8(std::string_view bytes) { return util::lossy_utf8(bytes) == bytes; }

// The ticket values that a file of KEY=VALUE lines carries, for scrubbing them from the logs too.
void add_ticket_values(std::string_view text, std::vector<std::string>& out) {
    for (std::string_view line : split_lines(text)) {
        if (!is_ticket_line(line)) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string value(util::trim(line.substr(eq + 1)));
        if (value.size() >= kMinScrubbedTicket && std::find(out.begin(), out.end(), value) == out.end()) {
            out.push_back(std::move(value));
        }
    }
}

void scrub(std::string& bytes, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        for (std::size_t at = bytes.find(secret); at != std::string::npos;
             at = bytes.find(secret, at + std::string_view(kRedacted).size())) {
            bytes.replace(at, secret.size(), kRedacted);
        }
    }
}

// The user or the game may have put a link to a system file, a FIFO or a huge log at any of these names: each is
// read only as a regular file reached without a final link, and only its newest bytes.
util::Result<std::string> read_collected(const fs::path& file) { return util::read_regular_tail(file, kCollectedCap); }

void add_file(std::vector<Entry>& out, const fs::path& file, std::string name) {
    if (auto bytes = read_collected(file)) out.push_back(Entry{std::move(name), std::move(*bytes)});
}

// Rows of the hook's logs: top level only, in listing order.
void add_quickmatch_logs(std::vector<Entry>& out, const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = util::lossy_utf8(it->path().filename().native());
        if (name.size() < util::kQuickmatchLog.size() ||
            name.compare(0, util::kQuickmatchLog.size(), util::kQuickmatchLog) != 0) {
            continue;
        }
        add_file(out, it->path(), std::string(prefix) + name);
    }
}

std::optional<fs::path> home_dir() {
    if (auto h = util::env_get("HOME"); h && !h->empty()) return fs::path(*h);
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::string redact_tickets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    for (std::string_view line : split_lines(text)) {
        if (!first) out += '\n';
        first = false;
        if (is_ticket_line(line)) {
            out += kRedactedTicket;
        } else {
            out += line;
        }
    }
    return out;
}

std::vector<Entry> collect_diagnostics(const std::optional<fs::path>& app_home,
                                       const std::optional<fs::path>& game_dir) {
    std::vector<Entry> out;
    if (app_home) {
        for (std::string_view name : {util::kLogName, std::string_view("wine.log"), util::kVerifyReportName,
                                      util::kInstallStateName, util::kAccountStateName, util::kWinePrefixName}) {
            add_file(out, *app_home / name, std::string(name));
        }
    }
    if (!game_dir) return out;
    const fs::path bb = *game_dir / util::kHookDir;
    add_file(out, *game_dir / util::kConfigIni, std::string(util::kConfigIni));

    std::vector<std::string> tickets;
    if (auto ini = read_collected(bb / util::kArenaIni)) {
        // A configuration left out for not being UTF-8 still names the ticket that the logs may repeat.
        add_ticket_values(*ini, tickets);
        if (valid_utf8(*ini)) out.push_back(Entry{std::string(util::kArenaIni), redact_tickets(*ini)});
    }
    add_file(out, bb / "arena_link.log", "arena_link.log");
    add_quickmatch_logs(out, *game_dir, "");
    add_quickmatch_logs(out, bb, kBuildingBlocksPrefix);

    // The creds file itself never enters the archive; the ticket it and the hook's
    // configuration carry is blanked wherever a log repeats it.
    if (auto creds = read_collected(bb / util::kCredsFile)) add_ticket_values(*creds, tickets);
    if (!tickets.empty()) {
        for (Entry& e : out) {
            if (e.name != util::kArenaIni) scrub(e.bytes, tickets);
        }
    }
    return out;
}

std::optional<fs::path> desktop_dir() {
    auto home = home_dir();
    fs::path config;
    if (auto x = util::env_get("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') {
        config = *x;
    } else if (home) {
        config = *home / ".config";
    } else {
        return std::nullopt;
    }
    auto text = util::read_bounded(config, "user-dirs.dirs", util::kTextFileCap);
    if (!text || !*text) return std::nullopt;
    std::optional<fs::path> found;
    for (std::string_view line : split_lines(**text)) {
        line = util::trim(line);
        static constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
        if (line.substr(0, kKey.size()) != kKey) continue;
        std::string_view v = line.substr(kKey.size());
        if (v.size() < 2 || v.front() != '"') continue;
        auto close = v.find('"', 1);
        if (close == std::string_view::npos) continue;
        v = v.substr(1, close - 1);
        static constexpr std::string_view kHome = "$HOME";
        if (v.substr(0, kHome.size()) == kHome && (v.size() == kHome.size() || v[kHome.size()] == '/')) {
            if (!home) continue;
            std::string_view rest = v.substr(kHome.size());
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            found = rest.empty() ? *home : *home / std::string(rest);
        } else if (!v.empty() && v.front() == '/') {
            found = fs::path(std::string(v));
        }
    }
    return found;
}

fs::path export_destination() {
    if (auto d = desktop_dir()) return *d;
    if (auto h = home_dir()) return *h;
    auto tmpdir = util::env_get("TMPDIR");
    return tmpdir && !tmpdir->empty() ? fs::path(*tmpdir) : fs::path("/tmp");
}

std::string archive_name(std::string_view utc_stamp) {
    std::string stamp;
    for (char c : utc_stamp) {
        if (c == 'Z') continue;
        stamp += (c == ' ' || c == ':') ? '-' : c;
    }
    return std::string(kArchivePrefix) + stamp + std::string(kArchiveSuffix);
}

bool is_archive_leftover(std::string_view name) {
    const std::string ending = std::string(kArchiveSuffix) + std::string(util::kAtomicTmp);
    if (!name.starts_with(kArchivePrefix) || !name.ends_with(ending)) return false;
    std::string_view stamp = name.substr(kArchivePrefix.size());
    if (stamp.size() != kStampShape.size() + ending.size()) return false;
    for (std::size_t i = 0; i < kStampShape.size(); ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        if (kStampShape[i] == '-' ? stamp[i] != '-' : !digit) return false;
    }
    return true;
}

std::uint32_t sweep_archive_leftovers(const fs::path& dir) {
    auto folder = util::open_root(dir);
    if (!folder) return 0;
    // The player's own folder: only its top level, and only what an export of this user left and no longer holds.
    return util::sweep_tmps_beneath(folder->fd,
                                    util::SweepRule{.is_tmp = is_archive_leftover, .kept = {}, .recursive = false});
}

DiagOut export_diagnostics(const fs::path& dest_dir) {
    DiagOut out;
    std::vector<Entry> entries = collect_diagnostics(util::app_home(), install::resolve_game_dir());
    if (entries.empty()) {
        out.error = kNothingToExport;
        return out;
    }
    const fs::path path = dest_dir / archive_name(util::utc_stamp());
    {
        std::lock_guard lock(g_export_write);
        (void)sweep_archive_leftovers(dest_dir);
        if (auto st = zip_store(entries, path); !st) {
            out.error = std::string(kZipWriteFailed) + st.error();
            return out;
        }
    }
    util::log_line("export_diagnostics: " + std::to_string(entries.size()) + " file(s) \u2192 " +
                   util::debug_path(path));
    out.ok = true;
    out.path = util::path_text(path);
    out.files = static_cast<std::uint32_t>(entries.size());
    return out;
}

DiagOut export_diagnostics_cmd(util::AppHandle& /*handle*/) { return export_diagnostics(export_destination()); }

}  // namespace diag
