// The stored ZIP writer: flat, uncompressed, no extra fields, no ZIP64, one timestamp for all entries.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "diag/diag.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"

namespace diag {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034B50;
constexpr std::uint32_t kCentralSig = 0x02014B50;
constexpr std::uint32_t kEndSig = 0x06054B50;
constexpr std::uint16_t kVersion = 20;
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
// 0xFFFFFFFF and 0xFFFF tell readers to look for ZIP64 records, so they are out of range too.
constexpr std::uint64_t kMax32 = 0xFFFFFFFEULL;
constexpr std::uint64_t kMaxEntries = 0xFFFEULL;
constexpr std::uint64_t kMaxName = 0xFFFFULL;
// An entry name in an error text is cut after this many bytes.
constexpr std::size_t kNamedAtMost = 200;

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_table();

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (char ch : bytes) c = kCrcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

std::string zip_too_large_text(std::string_view entry_name) {
    std::string name = util::lossy_utf8(entry_name);
    if (name.size() > kNamedAtMost) {
        std::size_t cut = kNamedAtMost;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
        name.resize(cut);
        name += "\u2026";
    }
    return std::string(kZipTooLarge) + ": " + name;
}

std::optional<std::size_t> first_past_zip_limits(std::span<const EntrySize> sizes) {
    if (sizes.size() > kMaxEntries) return static_cast<std::size_t>(kMaxEntries);
    std::uint64_t body_len = 0;
    std::uint64_t central_len = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const EntrySize& e = sizes[i];
        body_len += kLocalLen + e.name + e.bytes;
        central_len += kCentralLen + e.name;
        // Past the last entry, the central directory's offset is the body's length: it must fit as well.
        if (e.name > kMaxName || e.bytes > kMax32 || body_len > kMax32 || central_len > kMax32) return i;
    }
    return std::nullopt;
}

util::Result<std::string> zip_bytes(const std::vector<Entry>& entries, std::uint16_t dos_time, std::uint16_t dos_date) {
    // Check every limit before building anything; the entry that crosses one is named.
    std::vector<EntrySize> sizes;
    sizes.reserve(entries.size());
    std::uint64_t body_len = 0;
    std::uint64_t central_len = 0;
    for (const Entry& e : entries) {
        sizes.push_back(EntrySize{e.name.size(), e.bytes.size()});
        body_len += kLocalLen + e.name.size() + e.bytes.size();
        central_len += kCentralLen + e.name.size();
    }
    if (auto past = first_past_zip_limits(sizes)) return util::fail(zip_too_large_text(entries[*past].name));

    std::string out;
    std::string central;
    out.reserve(static_cast<std::size_t>(body_len + central_len + kEndLen));
    central.reserve(static_cast<std::size_t>(central_len));
    for (const Entry& e : entries) {
        const std::uint32_t crc = crc32(e.bytes);
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto size = static_cast<std::uint32_t>(e.bytes.size());
        const auto name_len = static_cast<std::uint16_t>(e.name.size());

        put32(out, kLocalSig);
        put16(out, kVersion);
        put16(out, 0);  // flags: no data descriptor, names not marked UTF-8
        put16(out, 0);  // stored
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, crc);
        put32(out, size);
        put32(out, size);
        put16(out, name_len);
        put16(out, 0);  // extra field length
        out += e.name;
        out += e.bytes;

        put32(central, kCentralSig);
        put16(central, kVersion);  // made by: MS-DOS attribute compatibility, 2.0
        put16(central, kVersion);
        put16(central, 0);
        put16(central, 0);
        put16(central, dos_time);
        put16(central, dos_date);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, name_len);
        put16(central, 0);  // extra field length
        put16(central, 0);  // comment length
        put16(central, 0);  // disk number start
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central += e.name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    const auto central_size = static_cast<std::uint32_t>(central.size());
    const auto count = static_cast<std::uint16_t>(entries.size());
    out += central;
    put32(out, kEndSig);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, central_size);
    put32(out, central_offset);
    put16(out, 0);  // comment length
    return out;
}

util::Status zip_store(const std::vector<Entry>& entries, const std::filesystem::path& path) {
    auto [time, date] = util::dos_datetime();
    auto bytes = zip_bytes(entries, time, date);
    if (!bytes) return util::fail(bytes.error());
    return util::atomic_write(path, *bytes);
}

}  // namespace diag
