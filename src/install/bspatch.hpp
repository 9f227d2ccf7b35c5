// A bounds-checked applier of BSDIFF40 deltas (control, difference and extra blocks, each bzip2-compressed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace install::bspatch {

// The largest new file a delta may ask for; the result is built in memory.
inline constexpr std::int64_t kMaxNewSize = std::int64_t{64} << 20;

// An opened delta: its header checked, its three blocks located. Views into the caller's bytes.
struct Delta {
    std::string_view ctrl;
    std::string_view diff;
    std::string_view extra;
    std::int64_t new_size = 0;
};

// Checks the header: magic, block lengths within the delta, a new size within `max_new_size`.
util::Result<Delta> open(std::string_view delta, std::int64_t max_new_size = kMaxNewSize);

// Applies an opened delta to `old`; every control entry, length and offset is checked.
util::Result<std::string> apply(const Delta& delta, std::string_view old);

}  // namespace install::bspatch
