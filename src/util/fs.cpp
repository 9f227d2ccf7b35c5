// Data and configuration folders, the log file, and the shared file routines.
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/beneath.hpp"
#include "util/env.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/regular_file.hpp"

namespace util {
namespace {

// Finds the data and configuration folders from environment variables and supplies the shared file
// routines: logging, UTC stamps, whole-file reads, replacing writes, copies, counts and sweeps.
// The atomic writes meet in write_beside, which passes through write_via_tmp to write_via_tmp_at
// on the opened parent folder; the copies likewise open the target folder and hand over to
// copy_file_at or copy_tree_at. Reads, writes and copies report failure as text, mostly built by
// sys_error, while logging, counting and sweeping give up quietly. Nothing is remembered between
// calls.
std::string name_text(const fs::path& p) { return lossy_utf8(p.filename().native()); }

// The size test comes first because the subtraction would wrap for a string shorter than the
// suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A folder variable that is empty counts as unset: joined, it would name a folder relative to wherever the
// launcher happened to be started.
std::optional<std::string> folder_var(std::string_view name) {
    auto v = env_get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace

// The first variable that is set and not empty decides, even if its folder does not exist. With
// only HOME=/home/u the answer is /home/u/.local/share/ plus kAppDirName.
std::optional<fs::path> app_home() {
    if (auto v = folder_var("LOCALAPPDATA")) return fs::path(*v) / kAppDirName;
    if (auto v = folder_var("XDG_DATA_HOME")) return fs::path(*v) / kAppDirName;
    if (auto v = folder_var("HOME")) return fs::path(*v) / ".local" / "share" / kAppDirName;
    return std::nullopt;
}

// Same order of preference as app_home, but the answer is the shared base folder: kAppDirName is
// not appended.
std::optional<fs::path> cfg_home() {
    if (auto v = folder_var("APPDATA")) return fs::path(*v);
    if (auto v = folder_var("XDG_CONFIG_HOME")) return fs::path(*v);
    if (auto v = folder_var("HOME")) return fs::path(*v) / ".config";
    return std::nullopt;
}

UtcParts utc_parts(std::int64_t unix_seconds) {
    // Times before 1970 become 1970-01-01 00:00:00. With no negative values, the truncating
    // divisions below round down as the calendar arithmetic needs.
    const std::int64_t secs = std::max<std::int64_t>(unix_seconds, 0);
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    // Civil-from-days (proleptic Gregorian), after H. Hinnant.
    std::int64_t z = days + 719468;
    // Years are counted from 1 March, which puts the leap day last, and grouped in eras of 400
    // years or 146097 days. Day 11016 gives z 730484, era 4, doe 146096, yoe 399 and y 1999.
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the month counted from March as 0; five months from March span 153 days. Continuing
    // the example, doy 365 gives mp 11, d 29 and m 2.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so the example's 1999 becomes
    // 2000 and the date is 2000-02-29.
    if (m <= 2) ++y;
    UtcParts p;
    p.year = y;
    p.month = static_cast<int>(m);
    p.day = static_cast<int>(d);
    p.hour = static_cast<int>(rem / 3600);
    p.minute = static_cast<int>((rem % 3600) / 60);
    p.second = static_cast<int>(rem % 60);
    return p;
}

// 951786061 gives "2000-02-29 01:01:01Z". The fields are zero-padded, so stamps with four-digit
// years sort as text in time order.
std::string utc_stamp_at(std::int64_t unix_seconds) {
    UtcParts p = utc_parts(unix_seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02dZ", static_cast<long long>(p.year), p.month, p.day,
                  p.hour, p.minute, p.second);
    return buf;
}

std::string utc_stamp() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return utc_stamp_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void log_line(std::string_view message) {
    auto home = app_home();
    if (!home) return;
    fs::path log = *home / kLogName;
    std::error_code ec;
    // The error is dropped on purpose: if the folder cannot be made, the open below fails and the
    // message is skipped.
    fs::create_directories(*home, ec);
    // Only a regular file at the name is ever deleted or appended to. A link there is neither followed nor
    // removed, and a FIFO cannot hold the caller until someone reads it: the launcher goes on without logging.
    struct stat st {};
    // An oversized log is deleted whole and starts again empty; no older part is kept. The check
    // precedes the write, so the file can end up over kLogLimit by one line.
    if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kLogLimit) {
        ::unlink(log.c_str());
    }
    int fd = open_regular(log, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) return;
    // The full line is assembled before writing, so that it normally goes out in a single append
    // and lines from other writers do not land in the middle of it.
    std::string line = utc_stamp();
    line += ' ';
    line.append(message);
    line += '\n';
    (void)write_all(fd, line);
    ::close(fd);
}

// Error 2, for example, reads "No such file or directory (os error 2)".
std::string sys_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) +
           ")";  // NOLINT(concurrency-mt-unsafe)
}

std::string sys_error(const std::error_code& ec) {
    // In these two categories the value is an errno number, so the text matches the other
    // overload's. Other categories number their errors differently and keep their own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return sys_error(ec.value());
    }
    return ec.message();
}

Result<std::string> read_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sys_error(errno));
    Fd guard(fd);
    std::string out;
    struct stat st {};
    // Opening a folder read-only succeeds, so it has to be turned away here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(sys_error(EISDIR));
    // The size is only a hint for the allocation. The loop reads until end of file, so a file that
    // grows, shrinks or reports size 0 is still read to its end.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// write may take only part of the bytes, so the loop goes on with the rest. On failure, the part
// already written stays in the file.
Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// Only the file name of `tmp` is used: the temporary file is made in the target's folder, whatever
// folder `tmp` names, which keeps the final rename within one folder.
Status write_via_tmp(const fs::path& target, const fs::path& tmp, const TmpWrite& how, const TmpFill& fill) {
    auto dir = open_root(target.parent_path());
    if (!dir) return fail(dir.error());
    return write_via_tmp_at(dir->fd, target.filename().native(), TmpName{tmp.filename().native(), {}}, how, fill);
}

Status write_via_tmp(const fs::path& target, const fs::path& tmp, std::string_view bytes, const TmpWrite& how) {
    return write_via_tmp(target, tmp, how, [bytes](int fd) { return write_all(fd, bytes); });
}

Status atomic_write(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    // A failure here is not reported at once; if the folder is missing, opening it in
    // write_via_tmp fails and gives the error.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    return atomic_write_in_place(target, bytes);
}

namespace {

// The durable write through target + ".atomic.tmp" into a folder that is there; with `keep_mode` a file already
// at the target passes its permission bits on.
Status write_beside(const fs::path& target, std::string_view bytes, bool keep_mode) {
    fs::path tmp = target;
    // += extends the file name itself, where / would add a component: a/b.json becomes
    // a/b.json.atomic.tmp.
    tmp += std::string(kAtomicTmp);
    return write_via_tmp(target, tmp, bytes,
                         TmpWrite{.mode = 0666, .flush = true, .retry_read_only = true, .keep_mode = keep_mode});
}

}  // namespace

// Unlike atomic_write, this does not create the parent folder, so a missing one is an error. The
// permission bits of an existing target are not carried over.
Status atomic_write_in_place(const fs::path& target, std::string_view bytes) {
    return write_beside(target, bytes, false);
}

Status atomic_replace(const fs::path& target, std::string_view bytes) { return write_beside(target, bytes, true); }

Result<std::uint64_t> copy_file_force(const fs::path& source, const fs::path& target) {
    auto dir = open_root(target.parent_path());
    if (!dir) return fail(dir.error());
    // The default CopyHow means not fresh: an existing target is replaced through a ".repair.tmp"
    // file beside it.
    return copy_file_at(source, dir->fd, target.filename().native(), CopyHow{});
}

bool is_protected_dir(std::string_view name) {
    return iequals_ascii(name, "found.000") || iequals_ascii(name, "$recycle.bin") ||
           iequals_ascii(name, "System Volume Information");
}

// Both words must occur, anywhere, in either order and in any ASCII case: "Hook_TNL.dll" matches,
// "hook.dll" does not.
bool is_hook_file(std::string_view name) {
    std::string lower = ascii_lower(name);
    return lower.find("tnl") != std::string::npos && lower.find("hook") != std::string::npos;
}

Status copy_tree(const fs::path& source, const fs::path& target, std::uint32_t total, std::uint32_t& copied,
                 std::uint32_t& skipped, const CopyProgress& progress) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(sys_error(ec));
    auto dir = open_root(target);
    if (!dir) return fail(dir.error());
    // The defaults copy on the calling thread, one file after another, over whatever is there, and
    // a full disk does not by itself end the copy.
    return copy_tree_at(source, dir->fd, total, copied, skipped, progress, CopyHow{});
}

std::uint32_t count_files(const fs::path& dir) {
    std::uint32_t n = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        // symlink_status describes the link itself, so links are neither counted nor entered and a
        // link loop cannot trap the recursion. A folder that cannot be opened adds 0.
        fs::file_status st = it->symlink_status(tec);
        if (tec) continue;
        if (fs::is_regular_file(st)) {
            ++n;
        } else if (fs::is_directory(st) && !is_protected_dir(name_text(it->path()))) {
            n += count_files(it->path());
        }
    }
    return n;
}

bool is_game_dir(const fs::path& dir) {
    std::error_code ec;
    // This check follows links, so a link to a regular file counts. With `ec` passed, a missing
    // file is simply false instead of an exception.
    if (fs::is_regular_file(dir / kExeWindowed, ec)) return true;
    return fs::is_regular_file(dir / kExe, ec);
}

std::uint32_t sweep_orphan_tmps(const fs::path& dir) {
    std::uint32_t n = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    Fd folder(-1);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        fs::file_status st = it->symlink_status(tec);
        if (tec) continue;
        if (fs::is_regular_file(st)) {
            std::string name = name_text(it->path());
            // Downloads go through unique names: a file that merely ends in ".download.tmp" may be a game file.
            // A sync running beside this one still holds its own, which stays.
            if (is_unique_tmp_name(name, kDownloadTmp)) {
                // Opened at the first match and reused for the rest of this folder, so folders
                // without leftovers cost no extra open. O_PATH is enough for a handle that only
                // anchors relative names.
                if (folder.fd < 0) folder = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (folder.fd >= 0 && remove_stale_tmp_at(folder.fd, it->path().filename().native())) ++n;
            } else if (ends_with(name, kAtomicTmp) || ends_with(name, kRepairTmp) || ends_with(name, kRebuildTmp)) {
                // The native path is used, since the lossy `name` may differ from the bytes on
                // disk. Only removals that succeed are counted.
                if (::unlink(it->path().c_str()) == 0) ++n;
            }
        } else if (fs::is_directory(st)) {
            n += sweep_orphan_tmps(it->path());
        }
    }
    return n;
}

// Looks at this folder alone and at entries of every type. `wanted` gets the raw name bytes; the
// order is the directory's own, and an error ends the list with what was found so far.
std::vector<std::string> names_in(const fs::path& dir, const std::function<bool(std::string_view)>& wanted) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (wanted(name)) names.push_back(std::move(name));
    }
    return names;
}

bool safe_rel(std::string_view rel) {
    if (rel.empty()) return false;
    if (rel.front() == '/' || rel.front() == '\\') return false;
    std::size_t start = 0;
    // i runs one past the end so that the last part is checked too. Both slashes separate, so
    // "a\..\b", "a//b" and "a/" are refused, while a "." part passes.
    for (std::size_t i = 0; i <= rel.size(); ++i) {
        if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
            std::string_view part = rel.substr(start, i - start);
            if (part.empty() || part == "..") return false;
            start = i + 1;
        }
    }
    // The second character, not byte: count characters as the lossy text reads them.
    std::string text = lossy_utf8(rel.substr(0, std::min<std::size_t>(rel.size(), 5)));
    auto c = static_cast<unsigned char>(text[0]);
    std::size_t first = 1;
    if (c >= 0xF0) {
        first = 4;
    } else if (c >= 0xE0) {
        first = 3;
    } else if (c >= 0xC0) {
        first = 2;
    }
    // Refuses a drive prefix: in "C:x" first is 1 and text[1] is the colon. The size test lets a
    // single character such as "a" through.
    return !(text.size() > first && text[first] == ':');
}

Status remove_tree_nofollow(const fs::path& p) {
    std::error_code ec;
    // A path that does not exist is no error and gives success. After a failure, part of the tree
    // may already be gone.
    fs::remove_all(p, ec);  // removes links themselves, never what they point to
    if (ec) return fail(sys_error(ec));
    return ok();
}

}  // namespace util
