// The settings record: its JSON reader and writer, and the rebuild from the game's files.
#include "game_config/settings.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "game_config/config_files.hpp"
#include "util/fs.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace game_config {
namespace {

// Turns JSON into a Settings record and back, and rebuilds part of that record from the game's ini
// files. One table of keys and setters drives the JSON reader: the object form looks keys up in
// it, the array form uses its order as positions, and both stop at the first setter that fails.
// The writer names its members itself, so its keys have to agree with the table. The ini reader
// does not use the table; it starts from the record's defaults and overwrites what it finds in the
// two files.
constexpr std::string_view kStructName = "struct Settings";
constexpr std::size_t kFields = 13;
// The first six entries of fields(), host to height, must be present in the JSON; the other seven
// keep the defaults of Settings when left out.
constexpr std::size_t kRequired = 6;

using Setter = std::function<util::Status(Settings&, const util::Json&)>;

// Like the two setters below, leaves the target untouched when the reader refuses the value and
// passes the reader's message on unchanged.
util::Status set_text(std::string& out, const util::Json& v) {
    auto r = util::read_text(v);
    if (!r) return util::fail(r.error());
    out = std::move(*r);
    return util::ok();
}
util::Status set_u32(std::uint32_t& out, const util::Json& v) {
    auto r = util::read_count(v);
    if (!r) return util::fail(r.error());
    out = *r;
    return util::ok();
}
util::Status set_bool(bool& out, const util::Json& v) {
    auto r = util::read_flag(v);
    if (!r) return util::fail(r.error());
    out = *r;
    return util::ok();
}

// Ties a JSON key to the setter that checks the value's type and stores it in one member.
struct Field {
    std::string_view key;
    Setter set;
};

// The order carries meaning: entry i is element i of the array form, and the first kRequired
// entries are the required ones. A new optional field goes at the end, together with kFields,
// to_json and the length text in settings_from_json; put in the middle, it would shift the
// elements of existing arrays into the wrong members.
const std::array<Field, kFields>& fields() {
    static const std::array<Field, kFields> f{{
        {"host", [](Settings& s, const util::Json& v) { return set_text(s.host, v); }},
        {"room", [](Settings& s, const util::Json& v) { return set_text(s.room, v); }},
        {"queue", [](Settings& s, const util::Json& v) { return set_u32(s.queue, v); }},
        {"fullscreen", [](Settings& s, const util::Json& v) { return set_bool(s.fullscreen, v); }},
        {"width", [](Settings& s, const util::Json& v) { return set_u32(s.width, v); }},
        {"height", [](Settings& s, const util::Json& v) { return set_u32(s.height, v); }},
        {"hd_textures", [](Settings& s, const util::Json& v) { return set_bool(s.hd_textures, v); }},
        {"gamescope", [](Settings& s, const util::Json& v) { return set_bool(s.gamescope, v); }},
        {"gamescope_args", [](Settings& s, const util::Json& v) { return set_text(s.gamescope_args, v); }},
        {"skip_menu", [](Settings& s, const util::Json& v) { return set_bool(s.skip_menu, v); }},
        {"instant_queue", [](Settings& s, const util::Json& v) { return set_bool(s.instant_queue, v); }},
        {"proton", [](Settings& s, const util::Json& v) { return set_bool(s.proton, v); }},
        {"gamepad", [](Settings& s, const util::Json& v) { return set_bool(s.gamepad, v); }},
    }};
    return f;
}

// An unsigned decimal with an optional leading plus that fits 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so v is at most 0xFFFFFFFF before the next step and the 64-bit
        // sum cannot wrap. "4294967295" passes, "4294967296" is refused at its last digit.
        if (v > 0xFFFFFFFFULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// White space in the Unicode sense: the files may carry a no-break space or an ideographic blank.
std::string_view trim_ws(std::string_view s) { return util::trim_space(s); }

}  // namespace

util::Result<Settings> settings_from_json(const util::Json& j) {
    Settings s;
    if (j.is_object()) {
        // Needed because a default cannot be told from a value that was sent: queue is 4 either
        // way.
        std::array<bool, kFields> seen{};
        for (auto it = j.begin(); it != j.end(); ++it) {
            // A key that matches no entry falls through this loop and is ignored.
            for (std::size_t i = 0; i < kFields; ++i) {
                if (it.key() == fields()[i].key) {
                    if (auto st = fields()[i].set(s, it.value()); !st) return util::fail(st.error());
                    seen[i] = true;
                }
            }
        }
        // Runs once all members were typed, so a wrong type is reported before a missing field. Of
        // several missing fields, the first in table order is named.
        for (std::size_t i = 0; i < kRequired; ++i) {
            if (!seen[i]) return util::fail("missing field `" + std::string(fields()[i].key) + "`");
        }
        return s;
    }
    if (j.is_array()) {
        // Elements are typed in order first; the length is judged after the thirteen fields were read.
        const std::size_t n = std::min(j.size(), kFields);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto st = fields()[i].set(s, j[i]); !st) return util::fail(st.error());
        }
        // Six to thirteen elements are accepted. Five valid ones end in "invalid length 5,
        // expected struct Settings with 13 elements"; that 13 is plain text and has to follow
        // kFields.
        if (j.size() < kRequired) {
            return util::fail("invalid length " + std::to_string(j.size()) + ", expected " + std::string(kStructName) +
                              " with 13 elements");
        }
        if (j.size() > kFields) {
            return util::fail("invalid length " + std::to_string(j.size()) + ", expected fewer elements in array");
        }
        return s;
    }
    return util::fail(util::invalid_type(j, kStructName));
}

// Each key must be spelled as in fields(): settings_from_json would ignore a misspelled one, or
// report the field missing if it is required.
void to_json(util::OJson& j, const Settings& s) {
    j = util::OJson::object();
    j["host"] = s.host;
    j["room"] = s.room;
    j["queue"] = s.queue;
    j["fullscreen"] = s.fullscreen;
    j["width"] = s.width;
    j["height"] = s.height;
    j["hd_textures"] = s.hd_textures;
    j["gamescope"] = s.gamescope;
    j["gamescope_args"] = s.gamescope_args;
    j["skip_menu"] = s.skip_menu;
    j["instant_queue"] = s.instant_queue;
    j["proton"] = s.proton;
    j["gamepad"] = s.gamepad;
}

Settings read_settings(const std::filesystem::path& game_dir) {
    Settings s;
    if (auto cfg = read_settings_file(game_dir, kConfigIni, "settings")) {
        std::string_view rest = *cfg;
        for (;;) {
            // On the last line nl is npos and substr takes all that is left, so a file without a
            // closing newline is still read to its end.
            auto nl = rest.find('\n');
            // Decoded line by line, so a broken byte spoils no other line. The view in line points
            // into piece, which therefore has to stay alive beside it.
            std::string piece = util::lossy_utf8(rest.substr(0, nl));
            std::string_view line = trim_ws(piece);
            // Names match in exact case with no blank before the '='; 11, 6 and 7 are the lengths
            // of the three prefixes. Any value other than "true", in whatever case, turns full
            // screen off.
            if (starts_with(line, "FullScreen=")) {
                s.fullscreen = util::iequals_ascii(trim_ws(line.substr(11)), "true");
            } else if (starts_with(line, "Width=")) {
                // A number that does not parse leaves the width as it was, 1440 unless an earlier
                // line set it.
                if (auto v = parse_u32(trim_ws(line.substr(6)))) s.width = *v;
            } else if (starts_with(line, "Height=")) {
                if (auto v = parse_u32(trim_ws(line.substr(7)))) s.height = *v;
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    // Unlike Config.ini, this file is dropped whole when it is not valid UTF-8, which shows in the
    // lossy copy differing from the bytes.
    if (auto arena = read_settings_file(game_dir, std::filesystem::path(util::kHookDir) / util::kArenaIni, "settings");
        arena && util::lossy_utf8(*arena) == *arena) {
        std::string section;
        std::string_view rest = *arena;
        for (;;) {
            auto nl = rest.find('\n');
            std::string_view line = trim_ws(rest.substr(0, nl));
            // The size test comes first because front() and back() need a non-empty line. "[Room]"
            // makes the section "room", which holds until the next header.
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                section = util::ascii_lower(line.substr(1, line.size() - 2));
            } else if (auto eq = line.find('='); eq != std::string_view::npos) {
                std::string key = util::ascii_lower(trim_ws(line.substr(0, eq)));
                std::string_view value = trim_ws(line.substr(eq + 1));
                // Host and room code are taken as they stand, even when empty; the queue changes
                // only when its text parses as a number.
                if (section == "server" && key == "host") {
                    s.host = std::string(value);
                } else if (section == "room" && key == "code") {
                    s.room = std::string(value);
                } else if (section == "room" && key == "queue" && !value.empty()) {
                    if (auto v = parse_u32(value)) s.queue = *v;
                }
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    return s;
}

}  // namespace game_config
