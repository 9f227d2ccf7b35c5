// Safe opens and bounded tail reads of files that may have been replaced by something else.
#include "util/regular_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fd.hpp"
#include "util/fs.hpp"

namespace util {

int open_regular(const std::filesystem::path& p, int flags, mode_t mode) {
    int fd = ::open(p.c_str(), flags | kReplaceableOpenFlags, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // O_NONBLOCK stays set: it changes nothing for a regular file.
    return fd;
}

Result<std::string> read_regular_tail(const std::filesystem::path& p, std::uint64_t cap) {
    int fd = open_regular(p, O_RDONLY);
    if (fd < 0) return fail(sys_error(errno));
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(sys_error(errno));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // A huge log is cut from the front: its newest lines are the ones worth reading.
    auto offset = static_cast<off_t>(size > cap ? size - cap : 0);
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min(size, cap)));
    char buf[65536];
    while (out.size() < cap) {
        std::size_t want = std::min<std::uint64_t>(sizeof buf, cap - out.size());
        ssize_t n = ::pread(fd, buf, want, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

}  // namespace util
