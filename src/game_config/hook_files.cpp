// The hook files of BuildingBlocks: their exact line forms, and the line editors that keep the rest.
#include "game_config/hook_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "game_config/config_files.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/read_bounded.hpp"
#include "util/tmp_file.hpp"

namespace game_config {
namespace fs = std::filesystem;

namespace {

// Builds and edits the small text files in the hook folder beneath the game folder. Files with
// foreign content to keep are read whole, split into lines, edited in memory and joined again; the
// credentials and loading files are composed from scratch. Caller-supplied text passes
// check_line_value before it reaches a file. Files that carry a ticket go out through
// write_private, the others through the util atomic writers. No state is shared between calls, so
// check_play_values has to run before the first writer if a refusal is to leave the whole set
// untouched.
constexpr std::array<std::string_view, 6> kFreshArena = {"[server]", "host =", "", "[room]", "code =", "queue ="};

fs::path hook_path(const fs::path& game_dir, std::string_view name) { return game_dir / kHookDir / name; }

// Sits between the operation name and the path, so a line starts like "quickmatch: file not read,
// left as it is path=".
constexpr std::string_view kLeftAsItIsLog = ": file not read, left as it is path=";

// A hook file of the game folder read whole and bounded: none when nothing is at the name; the failure text
// when something is there that cannot be read (a link, a FIFO, a folder, a file too large).
util::Result<std::optional<std::string>> read_hook_file(const fs::path& game_dir, std::string_view name) {
    return util::read_bounded(game_dir, fs::path(kHookDir) / name, util::kTextFileCap);
}

// The hook file as UTF-8 text; none when it is missing or not valid UTF-8. One that is there but cannot be
// read fails, logged with `op`: the caller then leaves it alone rather than write a fresh file over what it
// could not see.
util::Result<std::optional<std::string>> read_hook_text(const fs::path& game_dir, std::string_view name,
                                                        std::string_view op) {
    // Three outcomes leave this function: a failure, success without text, and success with text.
    // write_quickmatch stops on the first two, while write_gamepad_ini stops only on the failure
    // and starts a fresh file when there is no text.
    auto bytes = read_hook_file(game_dir, name);
    if (!bytes) {
        util::log_line(std::string(op) + std::string(kLeftAsItIsLog) + util::debug_path(hook_path(game_dir, name)) +
                       " error=" + bytes.error());
        return bytes;
    }
    // The lossy conversion changes any invalid sequence, so text that comes back identical was
    // valid UTF-8.
    if (*bytes && util::lossy_utf8(**bytes) != **bytes) return std::optional<std::string>();
    return bytes;
}

// Every line gets a bare LF, the last one too. Since split_lines drops the CR, a file with CRLF
// line ends comes out with LF after an edit.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// An empty value still leaves the separator, so "login_seq" becomes "login_seq = " with a trailing
// space.
std::string kv_line(std::string_view key, std::string_view value) {
    std::string out(key);
    out += " = ";
    out += value;
    return out;
}

bool is_ip_literal(const std::string& h) {
    // Sixteen bytes hold the larger IPv6 result, so one buffer serves both attempts.
    std::array<unsigned char, 16> buf{};
    return ::inet_pton(AF_INET, h.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf.data()) == 1;
}

bool is_ipv4_text(const std::string& a) {
    std::array<unsigned char, 4> buf{};
    return ::inet_pton(AF_INET, a.c_str(), buf.data()) == 1;
}

}  // namespace

std::vector<std::string> system_resolve(const std::string& name, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<std::string> out;
    // On failure there is no list to free, so returning before freeaddrinfo leaks nothing.
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // INET6_ADDRSTRLEN is the longer of the two text forms, so it fits IPv4 as well.
        std::array<char, INET6_ADDRSTRLEN> text{};
        const void* addr = nullptr;
        if (ai->ai_family == AF_INET) {
            addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        } else if (ai->ai_family == AF_INET6) {
            addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        } else {
            continue;
        }
        if (::inet_ntop(ai->ai_family, addr, text.data(), text.size()) != nullptr) out.emplace_back(text.data());
    }
    ::freeaddrinfo(res);
    return out;
}

std::string server_address(std::string_view host, const Resolver& resolve) {
    std::string h(util::trim(host));
    // An empty host or a literal returns here, without the blocking lookup.
    if (h.empty() || is_ip_literal(h)) return h;
    // An empty Resolver counts as a failed lookup instead of being called, which would throw. Port
    // 80 has no effect on the result, as only the address text is used.
    std::vector<std::string> addrs = resolve ? resolve(h, 80) : std::vector<std::string>{};
    if (addrs.empty()) return h;
    // The first IPv4 entry wins even when the resolver puts IPv6 ahead of it: for an answer of
    // IPv6, IPv4, IPv4 the second entry is returned.
    for (const auto& a : addrs) {
        if (is_ipv4_text(a)) return a;
    }
    return addrs.front();
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // The rest after the last LF is a line of its own and is taken as it stands, including a
        // trailing CR. Blank lines in the middle survive: "a\n\nb" gives "a", "" and "b".
        if (nl == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// One pass tracks the current section, rewrites matches and remembers where a new key would go.
// The section must be passed in lower case, since only the file's header is lowered before the
// comparison; the key is compared without regard to case.
void ini_set(std::vector<std::string>& lines, std::string_view section, std::string_view key, std::string_view value) {
    std::string current;
    std::size_t insert_at = lines.size();
    bool replaced = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = util::trim(lines[i]);
        if (!t.empty() && t.front() == '[' && t.back() == ']' && t.size() >= 2) {
            current = util::ascii_lower(t.substr(1, t.size() - 2));
            // A section with nothing below its header takes the new key directly after the header.
            if (current == section) insert_at = i + 1;
            continue;
        }
        if (current != section) continue;
        if (auto eq = t.find('=');
            eq != std::string_view::npos && util::iequals_ascii(util::trim(t.substr(0, eq)), key)) {
            // The loop goes on after a match, so duplicates of the key in this section all end up
            // with the same value.
            lines[i] = kv_line(key, value);
            replaced = true;
        }
        // Blank lines do not move the insertion point. With "[server]", "host = a", "", "[room]"
        // it stays at 2, so a new key lands under "host = a" and the blank line still separates
        // the sections.
        if (!t.empty()) insert_at = i + 1;
    }
    if (replaced) return;
    std::string header = "[" + std::string(section) + "]";
    // insert_at alone cannot tell whether the section exists: it equals lines.size() both when the
    // section is absent and when it ends the file. This second look for the header decides between
    // inserting and appending.
    for (const auto& l : lines) {
        if (util::iequals_ascii(util::trim(l), header)) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), kv_line(key, value));
            return;
        }
    }
    lines.push_back(header);
    lines.push_back(kv_line(key, value));
}

util::Status write_arena(const fs::path& game_dir, const Settings& s, const std::optional<std::string>& ticket,
                         const Resolver& resolve) {
    // All checks come before the folder is created and the name is looked up. The host is checked
    // trimmed because server_address trims it too, so a line end around the host is no reason to
    // refuse here.
    if (auto st = check_line_value("host", util::trim(s.host)); !st) return st;
    if (auto st = check_line_value("room", s.room); !st) return st;
    if (ticket) {
        if (auto st = check_line_value("ticket", *ticket); !st) return st;
    }
    std::error_code ec;
    fs::create_directories(game_dir / kHookDir, ec);
    fs::path path = hook_path(game_dir, kArenaIni);
    // The file keeps the hook's other keys and the last ticket: one that is there but cannot be read refuses the
    // write rather than be replaced by a fresh file.
    auto bytes = read_hook_file(game_dir, kArenaIni);
    if (!bytes) return util::fail("read arena_link.ini: " + bytes.error());
    std::string text;
    // Bytes that are not valid UTF-8 leave the text empty, and the file is then rebuilt from
    // kFreshArena.
    if (*bytes && util::lossy_utf8(**bytes) == **bytes) text = std::move(**bytes);
    std::vector<std::string> lines;
    if (util::trim(text).empty()) {
        lines.assign(kFreshArena.begin(), kFreshArena.end());
    } else {
        lines = split_lines(text);
    }
    ini_set(lines, "server", "host", server_address(s.host, resolve));
    ini_set(lines, "room", "code", s.room);
    ini_set(lines, "room", "queue", std::to_string(s.queue));
    // Without a ticket the line in the file stays as it is; an empty ticket overwrites it with an
    // empty value. On a fresh file this call appends "[player]" and the ticket line at the end.
    if (ticket) ini_set(lines, "player", "ticket", *ticket);
    if (auto st = write_private(path, join_lines(lines)); !st) return util::fail("write arena_link.ini: " + st.error());
    return util::ok();
}

std::vector<std::pair<std::string_view, std::string_view>> quickmatch_keys(bool sign_in, bool have_creds, bool queue) {
    // Switching off touches a single key, so the other settings in the file survive until the next
    // sign-in. The views point at string literals, so the returned list may outlive the call.
    if (!(sign_in && have_creds)) return {{"enabled", "0"}};
    std::vector<std::pair<std::string_view, std::string_view>> keys = {
        {"enabled", "1"},
        {"local_login", "1"},
        {"login_activate", ""},
        {"login_submit", ""},
        {"login_seq", ""},
        {"type_login", "1"},
        {"submit_obj", "btn_t_l_log_1"},
        {"char_seq", ""},
        {"queue_after_login", queue ? "1" : "0"},
    };
    // Keys pushed only for queueing are absent from the list otherwise, and write_quickmatch then
    // leaves their lines alone. A sign-in yields 15 keys without the queue and 18 with it.
    if (queue) {
        keys.emplace_back("data_message", "msg_get_highest_nation");
        keys.emplace_back("connect_gap_ms", "1200");
    }
    keys.emplace_back("login_done_msg", "msg_Load_Player_Data");
    keys.emplace_back("set_nation", "0");
    keys.emplace_back("set_custom", "");
    keys.emplace_back("set_online", "0");
    keys.emplace_back("orchestrate", queue ? "1" : "0");
    if (queue) keys.emplace_back("close_on_end", "1");
    keys.emplace_back("login_gap_ms", "650");
    return keys;
}

void write_quickmatch(const fs::path& game_dir, bool sign_in, bool have_creds, bool queue) {
    fs::path path = hook_path(game_dir, kQuickmatchIni);
    auto text = read_hook_text(game_dir, kQuickmatchIni, "quickmatch");
    // Both a failed read and a missing or non-UTF-8 file end here, which is why this function
    // never creates the file.
    if (!text || !*text) return;
    std::vector<std::string> lines = split_lines(**text);
    for (const auto& [key, value] : quickmatch_keys(sign_in, have_creds, queue)) {
        bool found = false;
        for (auto& line : lines) {
            std::string_view t = util::trim(line);
            if (t.empty() || t.front() == '#' || t.front() == ';') continue;
            // Without '=' find gives npos and the whole line is taken as the key, so a bare
            // "enabled" line is replaced too. Sections play no part in the match.
            if (util::iequals_ascii(util::trim(t.substr(0, t.find('='))), key)) {
                line = kv_line(key, value);
                found = true;
                // Only the first matching line is rewritten; later duplicates keep their value.
                break;
            }
        }
        if (!found) lines.push_back(kv_line(key, value));
    }
    (void)util::atomic_write(path, join_lines(lines));
}

util::Status write_game_creds(const fs::path& game_dir, std::string_view username, std::string_view ticket) {
    // An empty value returns success before any check and leaves an existing file in place;
    // removing it is the job of clear_game_creds.
    if (username.empty() || ticket.empty()) return util::ok();
    if (auto st = check_line_value("username", username); !st) return st;
    if (auto st = check_line_value("ticket", ticket); !st) return st;
    std::string text = "username=" + std::string(username) + "\nticket=" + std::string(ticket) + "\n";
    (void)write_private(hook_path(game_dir, kCredsFile), text);
    return util::ok();
}

// The result is not looked at, so calling this when the file is already gone is harmless.
void clear_game_creds(const fs::path& game_dir) { ::unlink(hook_path(game_dir, kCredsFile).c_str()); }

util::Status write_loading(const fs::path& game_dir, std::string_view element, std::string_view name,
                           std::string_view nation, std::string_view party, std::string_view room) {
    const std::array<std::pair<std::string_view, std::string_view>, 5> fields = {
        {{"element", element}, {"name", name}, {"nation", nation}, {"party", party}, {"room", room}}};
    std::string text;
    for (const auto& [k, v] : fields) {
        // Text is only collected in this loop and written after it, so a refusal at the last field
        // still leaves the old file whole.
        if (auto st = check_line_value(k, v); !st) return st;
        text += k;
        text += '=';
        text += v;
        text += '\n';
    }
    (void)util::atomic_write(hook_path(game_dir, kLoadingIni), text);
    return util::ok();
}

void clear_loading(const fs::path& game_dir) {
    ::unlink(hook_path(game_dir, kLoadingIni).c_str());
    ::unlink(hook_path(game_dir, kLoadingBmp).c_str());
}

// Rewrites the first "enabled=" line inside [gamepad] and copies the rest. The match is exact:
// lower case and no space before '='.
std::string gamepad_text(const std::optional<std::string>& current, bool enabled) {
    std::string line = enabled ? "enabled=1" : "enabled=0";
    if (!current) return "[gamepad]\n" + line + "\n";
    std::string copied;
    bool in_section = false;
    bool replaced = false;
    for (const auto& l : split_lines(*current)) {
        std::string_view t = util::trim(l);
        if (util::iequals_ascii(t, "[gamepad]")) {
            in_section = true;
        } else if (t.starts_with('[')) {
            // Any other header ends the section, so an "enabled=" line belonging to another
            // section is copied unchanged.
            in_section = false;
        } else if (in_section && !replaced && t.starts_with("enabled=")) {
            copied += line;
            copied += '\n';
            replaced = true;
            continue;
        }
        copied += l;
        copied += '\n';
    }
    if (replaced) return copied;
    // With nothing replaced, a new section goes on top: "[pad]\nx=1\n" switched on becomes
    // "[gamepad]\nenabled=1\n[pad]\nx=1\n".
    return "[gamepad]\n" + line + "\n" + copied;
}

void write_gamepad_ini(const fs::path& game_dir, bool enabled) {
    fs::path path = hook_path(game_dir, kGamepadIni);
    auto text = read_hook_text(game_dir, kGamepadIni, "gamepad");
    if (!text) return;
    // Replaced whole and flushed, never truncated in place, so a crash cannot leave the hook an empty file.
    (void)util::atomic_replace(path, gamepad_text(*text, enabled));
}

// Returns the first refusal and writes nothing itself.
util::Status check_play_values(const Settings& s, std::string_view username, std::string_view ticket,
                               std::string_view element, std::string_view party) {
    if (auto st = check_settings(s); !st) return st;
    if (auto st = check_line_value("username", username); !st) return st;
    if (auto st = check_line_value("ticket", ticket); !st) return st;
    if (auto st = check_line_value("element", element); !st) return st;
    return check_line_value("party", party);
}

util::Status write_private(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // The temporary name is the target's file name plus a fixed suffix, so each target has its
    // own.
    const std::string tmp = target.filename().native() + std::string(util::kAtomicTmp);
    return util::write_via_tmp(target, tmp, util::TmpWrite{.mode = 0600, .flush = true}, [bytes](int fd) {
        ::fchmod(fd, 0600);  // exactly 0600 whatever the umask, as the hook expects
        return util::write_all(fd, bytes);
    });
}

}  // namespace game_config
