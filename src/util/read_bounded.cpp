// Bounded, non-blocking whole reads of files beneath a folder, links refused.
#include "util/read_bounded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/beneath.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"

namespace util {

namespace fs = std::filesystem;

std::string too_large_text(std::uint64_t cap) { return "larger than " + std::to_string(cap) + " bytes"; }

namespace {

// Nothing at the name: it, or a folder on the way, is missing, or a file stands where a folder would be.
bool names_nothing(const std::string& error) { return error == sys_error(ENOENT) || error == sys_error(ENOTDIR); }

}  // namespace

Result<std::optional<std::string>> read_bounded(const fs::path& dir, const fs::path& rel, std::uint64_t cap) {
    auto root = open_root(dir);
    if (!root) {
        if (names_nothing(root.error())) return std::optional<std::string>();
        return fail(root.error());
    }
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is refused below like any non-file.
    auto file = open_beneath(root->fd, rel, O_RDONLY | O_NONBLOCK);
    if (!file) {
        if (names_nothing(file.error())) return std::optional<std::string>();
        if (file.error() == sys_error(ELOOP)) return fail(std::string(kIsLink));
        return fail(file.error());
    }
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) return fail(sys_error(errno));
    if (S_ISDIR(st.st_mode)) return fail(sys_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    if (size > cap) return fail(too_large_text(cap));
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    // One byte past the cap is asked for, so a file that grew beyond it since the fstat is told from one that
    // ends exactly there; files whose size the system does not know (those of /proc) are bounded the same way.
    for (;;) {
        const std::uint64_t room = cap + 1 - out.size();
        ssize_t n = ::read(file->fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > cap) return fail(too_large_text(cap));
    }
    return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> read_bounded(const fs::path& file, std::uint64_t cap) {
    const fs::path dir = file.parent_path();
    return read_bounded(dir.empty() ? fs::path(".") : dir, file.filename(), cap);
}

}  // namespace util
