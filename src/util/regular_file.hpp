// Opening and reading files that a user or the game may have replaced: never through a final link, never blocking.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace util {

// Added to every open of such a file: a link at the name fails the open (ELOOP) instead of reaching its target,
// and a FIFO or a device cannot make the open wait for its other end.
inline constexpr int kReplaceableOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Opens `p` with `flags` and the flags above, and keeps the descriptor only when it names a regular file;
// otherwise answers -1 with errno set (ELOOP for a link, EISDIR for a folder, EINVAL for a FIFO, socket or
// device). The caller owns the descriptor.
int open_regular(const std::filesystem::path& p, int flags, mode_t mode = 0);

// At most the last `cap` bytes of the regular file at `p` (all of it when it is no larger), opened through
// open_regular; the system's error text when it cannot be opened or read. Bytes appended while it is read
// never take the answer beyond `cap`.
Result<std::string> read_regular_tail(const std::filesystem::path& p, std::uint64_t cap);

}  // namespace util
