// Texture-set switching by copy, its marker file, and the resolution list.
#include "game_config/textures.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "game_config/config_files.hpp"
#include "util/beneath.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/tmp_file.hpp"
#include "util/tree_copy.hpp"

namespace game_config {
namespace fs = std::filesystem;

namespace {
// Copies one of two stored texture sets over the game's active folder and lists the screen sizes
// to offer. The state that lasts between calls is a marker file inside the active folder, which
// tells which set was last copied in full. apply_textures reads it to skip needless work,
// overwrites it with the switching mark before the first copy, and names the new set after the
// last one. Files are handled through open descriptors, so the type check and the copy see the
// same file.
constexpr std::array<Resolution, 5> kBaseResolutions = {
    {{1280, 960}, {1440, 1080}, {1600, 1200}, {1920, 1440}, {2048, 1536}}};
constexpr std::string_view kFontPrefix = "tex_font_";
constexpr std::string_view kSkippedLog = "textures: skipped, not a regular file name=";

// Marks the active set as being switched, flushed to disk, without making the active folder (a switch never
// creates it). When that fails the switch may go on only if the marker no longer names a set either.
util::Status mark_switching(const fs::path& game_dir) {
    const fs::path marker = texture_marker(game_dir);
    auto st = util::atomic_write_existing_dir(marker, kSetSwitching);
    if (st) return st;
    // The old marker may have survived the failed write. If it still says "hd" or "original", a
    // switch cut off later would pass for a finished set, so the switch stops here; an empty or
    // "switching" marker carries no such risk.
    std::string now = current_texture_set(game_dir);
    if (now == kSetHd || now == kSetOriginal) return util::fail("write " + util::path_text(marker) + ": " + st.error());
    return util::ok();
}
}  // namespace

TexDirs tex_dirs(const fs::path& game_dir) {
    fs::path base = game_dir / "game";
    return {base / "Textures", base / "Textures.original", base / "Textures.hd"};
}

fs::path texture_marker(const fs::path& game_dir) { return tex_dirs(game_dir).active / kMarkerName; }

std::string current_texture_set(const fs::path& game_dir) {
    auto text = read_settings_file(tex_dirs(game_dir).active, kMarkerName, "textures");
    // The lossy conversion changes only bytes that are not valid UTF-8, so any difference means
    // the text is unusable.
    if (!text || util::lossy_utf8(*text) != *text) return {};
    return std::string(util::trim(*text));
}

// Looks at direct entries only and does not follow links. A folder that is missing or cannot be
// listed counts as having no files.
bool dir_has_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        std::error_code fec;
        if (it->symlink_status(fec).type() == fs::file_type::regular) return true;
    }
    return false;
}

bool hd_available(const fs::path& game_dir) {
    auto dirs = tex_dirs(game_dir);
    return dir_has_files(dirs.original) && dir_has_files(dirs.hd);
}

util::Status apply_textures(const fs::path& game_dir, bool hd) {
    // Either wish needs both sets, and the caller gets ok although nothing was copied.
    if (!hd_available(game_dir)) return util::ok();
    std::string_view wanted = hd ? kSetHd : kSetOriginal;
    if (current_texture_set(game_dir) == wanted) return util::ok();
    auto dirs = tex_dirs(game_dir);
    const fs::path& source = hd ? dirs.hd : dirs.original;
    std::error_code ec;
    // The set is listed and opened before the marker changes, so an unreadable set leaves the
    // current marker valid.
    fs::directory_iterator it(source, ec);
    if (ec) return util::fail("read " + util::path_text(source) + ": " + util::sys_error(ec));
    auto set = util::open_root(source);
    if (!set) return util::fail("read " + util::path_text(source) + ": " + set.error());
    if (auto st = mark_switching(game_dir); !st) return st;
    std::optional<util::Fd> active;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return util::fail(util::sys_error(ec));
        std::error_code fec;
        if (it->symlink_status(fec).type() == fs::file_type::directory) continue;
        // The raw bytes open and name the file; the lossy form serves only the prefix test and the
        // messages.
        const std::string raw = it->path().filename().native();
        std::string name = util::lossy_utf8(raw);
        if (name.starts_with(kFontPrefix)) continue;
        // What is copied is what was opened here, beneath the set and through no link: an entry swapped for a
        // link after the listing is refused by the open itself.
        auto in = util::open_beneath(set->fd, raw, O_RDONLY | O_NONBLOCK);
        // Errors come as text, so ELOOP, the answer for a link, is recognised by its message. It
        // goes on to the skip below, while any other failure ends the switch with the marker still
        // at "switching".
        if (!in && in.error() != util::sys_error(ELOOP)) {
            return util::fail("copy " + util::debug_str(name) + ": " + in.error());
        }
        struct stat st {};
        if (in && ::fstat(in->fd, &st) != 0) {
            return util::fail("copy " + util::debug_str(name) + ": " + util::sys_error(errno));
        }
        if (!in || !S_ISREG(st.st_mode)) {  // a link, a FIFO, a device, a folder swapped in since the listing
            util::log_line(std::string(kSkippedLog) + util::debug_str(name) + " set=" + util::debug_path(source));
            continue;
        }
        // Opened once, at the first file that is really copied, and kept for the rest.
        if (!active) {
            auto opened = util::open_root(dirs.active);
            if (!opened) return util::fail("copy " + util::debug_str(name) + ": " + opened.error());
            active = std::move(*opened);
        }
        if (auto r = util::copy_opened_file_at(in->fd, st, active->fd, raw, util::CopyHow{}); !r) {
            return util::fail("copy " + util::debug_str(name) + ": " + r.error());
        }
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop like a
    // finished listing. Without this check a partial copy would get the marker of a full set.
    if (ec) return util::fail(util::sys_error(ec));
    (void)util::atomic_write(texture_marker(game_dir), wanted);
    // A failed write of the final marker is not reported: the files are in place, and a marker
    // that names no set makes the next call copy them again.
    return util::ok();
}

std::vector<Resolution> resolution_list(std::uint32_t width, std::uint32_t height) {
    std::vector<Resolution> out(kBaseResolutions.begin(), kBaseResolutions.end());
    // 800x600 gives 2400 on both sides and is added; 1366x768 gives 4098 against 3072 and is not.
    // The products are 64-bit because large 32-bit sizes would wrap, and the zero test keeps out
    // 0x0, which would pass as equal.
    if (width != 0 && std::uint64_t{width} * 3 == std::uint64_t{height} * 4) out.push_back({width, height});
    std::stable_sort(out.begin(), out.end(), [](const Resolution& a, const Resolution& b) {
        return std::uint64_t{a[0]} * a[1] < std::uint64_t{b[0]} * b[1];
    });
    // unique drops only neighbours. That is enough here: every entry is 4:3, so equal pixel counts
    // mean equal sizes, and the sort has put them side by side.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace game_config
