// BSDIFF40 application on libbz2, checking every length and offset the delta states.
#include "install/bspatch.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>

namespace install::bspatch {

namespace {

// Rebuilds a new file from an old one and a BSDIFF40 delta. Opening checks the header and splits
// the delta into three compressed blocks. Applying walks the control block, where each entry says
// how many difference bytes to add onto old bytes, how many extra bytes to copy, and how far to
// move in the old file. Each block has a reader that keeps its place between calls, so the three
// streams advance independently. A bad length or a block that runs out gives an error, not a
// partial file.
constexpr std::string_view kMagic = "BSDIFF40";
// The magic, then three 8-byte integers at offsets 8, 16 and 24: control length, difference length
// and new size. The extra block has no stated length; it is whatever remains.
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kCtrlEntrySize = 24;
// Control entries that neither write nor seek, in a row, before the delta counts as looping.
constexpr int kMaxIdleEntries = 1024;

// The format's signed 64-bit integers: little-endian magnitude, sign in the top bit.
std::int64_t offtin(const unsigned char* b) {
    // Byte 7 is the most significant. Bytes 05 00 00 00 00 00 00 80 give magnitude 5 with the sign
    // bit set, so -5. The magnitude has at most 63 bits, so negating it cannot overflow.
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    auto magnitude = static_cast<std::int64_t>(v & ~(std::uint64_t{1} << 63));
    return (v >> 63) != 0U ? -magnitude : magnitude;
}

// Reads exact byte counts out of one bzip2-compressed block.
class BlockReader {
public:
    BlockReader(std::string_view block, std::string_view name) : name_(name), block_(block) {}
    // bzip2's internal state points back at its bz_stream, and the destructor releases it, so a
    // copy would neither work nor be freed correctly.
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;
    ~BlockReader() {
        if (started_) BZ2_bzDecompressEnd(&stream_);
    }

    util::Status read(char* out, std::size_t n) {
        // Returning before set-up means an empty block is fine as long as nobody asks it for
        // bytes.
        if (n == 0) return util::ok();
        if (!started_) {
            if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) return util::fail("bzip2 set-up failed");
            started_ = true;
            // bzip2 takes a non-const pointer but never writes through next_in.
            stream_.next_in = const_cast<char*>(block_.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
            stream_.avail_in = static_cast<unsigned>(block_.size());
        }
        while (n > 0) {
            if (ended_) return util::fail("the " + std::string(name_) + " block ends early");
            // avail_out is an unsigned int, so a larger request is met in several rounds.
            unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX));
            stream_.next_out = out;
            stream_.avail_out = chunk;
            unsigned in_before = stream_.avail_in;
            int rc = BZ2_bzDecompress(&stream_);
            std::size_t produced = chunk - stream_.avail_out;
            out += produced;
            n -= produced;
            if (rc == BZ_STREAM_END) {
                // The last bytes can arrive together with the end mark, so this is an error only
                // if the loop still wants more. The flag also stops later calls from reading past
                // the end.
                ended_ = true;
            } else if (rc != BZ_OK) {
                return util::fail("corrupt bzip2 data in the " + std::string(name_) + " block");
            } else if (produced == 0 && stream_.avail_in == in_before) {
                // bzip2 reports success when it merely lacks input. No output and no input used
                // means it would loop here forever.
                return util::fail("the " + std::string(name_) + " block is truncated");
            }
        }
        return util::ok();
    }

private:
    std::string_view name_;
    std::string_view block_;
    bz_stream stream_{};
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace

util::Result<Delta> open(std::string_view delta, std::int64_t max_new_size) {
    if (delta.size() < kHeaderSize) return util::fail("delta too short for its header");
    if (delta.substr(0, kMagic.size()) != kMagic) return util::fail("not a BSDIFF40 delta (bad magic)");
    const auto* h =
        reinterpret_cast<const unsigned char*>(delta.data());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    std::int64_t ctrl_len = offtin(h + 8);
    std::int64_t diff_len = offtin(h + 16);
    std::int64_t new_size = offtin(h + 24);
    if (ctrl_len < 0 || diff_len < 0 || new_size < 0) return util::fail("negative length in the delta header");
    auto body = static_cast<std::int64_t>(delta.size() - kHeaderSize);
    // Subtracting instead of adding the two lengths avoids overflow. In a 100-byte delta the body
    // is 68; lengths 20 and 30 pass and leave 18 bytes for the extra block.
    if (ctrl_len > body || diff_len > body - ctrl_len) return util::fail("block lengths exceed the delta");
    if (new_size > max_new_size) {
        return util::fail("new size " + std::to_string(new_size) + " exceeds the limit of " +
                          std::to_string(max_new_size) + " bytes");
    }
    Delta d;
    d.ctrl = delta.substr(kHeaderSize, static_cast<std::size_t>(ctrl_len));
    d.diff = delta.substr(kHeaderSize + static_cast<std::size_t>(ctrl_len), static_cast<std::size_t>(diff_len));
    d.extra = delta.substr(kHeaderSize + static_cast<std::size_t>(ctrl_len) + static_cast<std::size_t>(diff_len));
    d.new_size = new_size;
    return d;
}

util::Result<std::string> apply(const Delta& delta, std::string_view old) {
    if (delta.new_size < 0) return util::fail("negative new size");
    BlockReader ctrl(delta.ctrl, "control");
    BlockReader diff(delta.diff, "difference");
    BlockReader extra(delta.extra, "extra");
    // Allocated whole up front; the length checks below keep every write inside it.
    std::string out(static_cast<std::size_t>(delta.new_size), '\0');
    const auto old_size = static_cast<std::int64_t>(old.size());
    std::int64_t new_pos = 0;
    std::int64_t old_pos = 0;
    int idle = 0;
    while (new_pos < delta.new_size) {
        unsigned char entry[kCtrlEntrySize] = {};
        if (auto st = ctrl.read(reinterpret_cast<char*>(entry), sizeof entry); !st)
            return util::fail(st.error());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        std::int64_t add_len = offtin(entry);
        std::int64_t copy_len = offtin(entry + 8);
        std::int64_t seek = offtin(entry + 16);
        if (add_len < 0 || copy_len < 0) return util::fail("negative length in the control block");
        if (add_len > delta.new_size - new_pos) return util::fail("control entry overruns the new file");

        char* dst = out.data() + new_pos;
        // The difference bytes go straight into the output, and the old bytes are then added in
        // place.
        if (auto st = diff.read(dst, static_cast<std::size_t>(add_len)); !st) return util::fail(st.error());
        // Add the old bytes that lie inside the old file; the rest of the range adds nothing.
        if (old_pos < old_size && old_pos + add_len > 0) {
            // With old_pos -3, add_len 10 and an old file of 5 bytes, from is 3 and to is 8:
            // dst[3] to dst[7] get old[0] to old[4], and the other five keep their difference
            // bytes.
            std::int64_t from = std::max<std::int64_t>(0, -old_pos);
            std::int64_t to = std::min<std::int64_t>(add_len, old_size - old_pos);
            for (std::int64_t i = from; i < to; ++i) {
                // The sum wraps modulo 256, as the format needs: 0xFF plus 0x41 gives 0x40.
                dst[i] = static_cast<char>(static_cast<unsigned char>(dst[i]) +
                                           static_cast<unsigned char>(old[static_cast<std::size_t>(old_pos + i)]));
            }
        }
        new_pos += add_len;
        if (__builtin_add_overflow(old_pos, add_len, &old_pos)) return util::fail("old-file offset out of range");

        // Checked only now because new_pos has just moved past the added bytes, which leaves less
        // room.
        if (copy_len > delta.new_size - new_pos) return util::fail("control entry overruns the new file");
        if (auto st = extra.read(out.data() + new_pos, static_cast<std::size_t>(copy_len)); !st) {
            return util::fail(st.error());
        }
        new_pos += copy_len;
        // The seek is relative and may be negative. The position may lie outside the old file,
        // since the addition above clips its range.
        if (__builtin_add_overflow(old_pos, seek, &old_pos)) return util::fail("old-file offset out of range");

        // An entry that writes nothing counts as idle even if it seeks, and any written byte
        // resets the count. The 1025th idle entry in a row fails.
        idle = (add_len == 0 && copy_len == 0) ? idle + 1 : 0;
        if (idle > kMaxIdleEntries) return util::fail("the control block makes no progress");
    }
    return out;
}

}  // namespace install::bspatch
