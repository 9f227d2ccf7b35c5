// The stored ZIP writer: byte layout, CRC-32, limits, and acceptance by standard readers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "diag/diag.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace {

using testing_support::run_program;
using testing_support::TempDir;

// Reads four bytes, lowest first, so the bytes 50 4B 03 04 give 0x04034B50. Each char goes through
// unsigned char because a signed char of 0xFF would widen to 0xFFFFFFFF and overwrite the higher
// bytes in the OR. operator[] checks no bounds, so at + 3 must lie inside the string; callers
// assert the size or the result first.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    // Both operands are promoted to int before the shift and the OR, so the outer cast is what
    // narrows the result back to 16 bits.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

TEST(Crc32, KnownValues) {
    EXPECT_EQ(diag::crc32(""), 0U);
    // 0xCBF43926 is the standard check value of the CRC-32 used by ZIP; a wrong polynomial, bit
    // order or final inversion would change it.
    EXPECT_EQ(diag::crc32("123456789"), 0xCBF43926U);
    EXPECT_EQ(diag::crc32("abc"), 0x352441C2U);
    // One NUL byte must not hash like the empty string, whose CRC is 0: the length has to come
    // from the string's size, not from a terminator.
    EXPECT_EQ(diag::crc32(std::string(1, '\0')), 0xD202EF8DU);
}

TEST(ZipBytes, OneEntryLayout) {
    // The time and date words differ, so writing them in the wrong order would show at offsets 10
    // and 12 of the local header and 12 and 14 of the central one.
    auto z = diag::zip_bytes({{"a.txt", "abc"}}, 0x1234, 0x5678);
    ASSERT_TRUE(z);
    const std::string& b = *z;
    // 30 + 5 + 3 bytes for the member, 46 + 5 for its central header and 22 for the end record
    // make 111. This must stop the test on failure, since the reads below use fixed offsets
    // without bounds checks.
    ASSERT_EQ(b.size(), 111U);
    // Local header at 0, name at 30, bytes at 35.
    EXPECT_EQ(le32(b, 0), 0x04034B50U);
    EXPECT_EQ(le16(b, 4), 20);
    EXPECT_EQ(le16(b, 6), 0);
    EXPECT_EQ(le16(b, 8), 0);
    EXPECT_EQ(le16(b, 10), 0x1234);
    EXPECT_EQ(le16(b, 12), 0x5678);
    EXPECT_EQ(le32(b, 14), 0x352441C2U);
    // Stored members are not compressed, so the compressed and the uncompressed size are both the
    // 3 bytes of "abc".
    EXPECT_EQ(le32(b, 18), 3U);
    EXPECT_EQ(le32(b, 22), 3U);
    EXPECT_EQ(le16(b, 26), 5);
    EXPECT_EQ(le16(b, 28), 0);
    EXPECT_EQ(b.substr(30, 5), "a.txt");
    EXPECT_EQ(b.substr(35, 3), "abc");
    // Central directory at 38, 51 bytes.
    EXPECT_EQ(le32(b, 38), 0x02014B50U);
    EXPECT_EQ(le16(b, 38 + 4), 20);
    EXPECT_EQ(le16(b, 38 + 6), 20);
    EXPECT_EQ(le16(b, 38 + 8), 0);
    EXPECT_EQ(le16(b, 38 + 10), 0);
    EXPECT_EQ(le16(b, 38 + 12), 0x1234);
    EXPECT_EQ(le16(b, 38 + 14), 0x5678);
    EXPECT_EQ(le32(b, 38 + 16), 0x352441C2U);
    EXPECT_EQ(le32(b, 38 + 20), 3U);
    EXPECT_EQ(le32(b, 38 + 24), 3U);
    EXPECT_EQ(le16(b, 38 + 28), 5);
    // Extra field length, comment length, starting disk and internal attributes stay zero; a
    // nonzero length here would shift the start of whatever follows the name.
    for (std::size_t off : {30U, 32U, 34U, 36U}) EXPECT_EQ(le16(b, 38 + off), 0) << off;
    EXPECT_EQ(le32(b, 38 + 38), 0U);
    // Offset of the member's local header, 0 for the first one. TwoEntriesAndEmptyEntry checks a
    // nonzero one.
    EXPECT_EQ(le32(b, 38 + 42), 0U);
    EXPECT_EQ(b.substr(38 + 46, 5), "a.txt");
    // End record at 89.
    EXPECT_EQ(le32(b, 89), 0x06054B50U);
    EXPECT_EQ(le16(b, 93), 0);
    EXPECT_EQ(le16(b, 95), 0);
    EXPECT_EQ(le16(b, 97), 1);
    EXPECT_EQ(le16(b, 99), 1);
    // Size, then offset, of the central directory: 46 + 5 = 51 bytes starting at 38, which is how
    // a reader gets from the end record back to the entries.
    EXPECT_EQ(le32(b, 101), 51U);
    EXPECT_EQ(le32(b, 105), 38U);
    EXPECT_EQ(le16(b, 109), 0);
}

TEST(ZipBytes, TwoEntriesAndEmptyEntry) {
    auto z = diag::zip_bytes({{"one", "12345"}, {"empty", ""}}, 0, 0);
    ASSERT_TRUE(z);
    const std::string& b = *z;
    // The first member takes 30 + 3 + 5 = 38 bytes. From there the central directory starts at 38
    // + 35 = 73, its second header at 122 and the end record at 173, for 195 bytes in all.
    const std::size_t second = 30 + 3 + 5;
    EXPECT_EQ(le32(b, second), 0x04034B50U);
    EXPECT_EQ(b.substr(second + 30, 5), "empty");
    EXPECT_EQ(le32(b, second + 14), 0U);  // CRC of nothing
    EXPECT_EQ(le32(b, second + 18), 0U);
    EXPECT_EQ(le32(b, second + 22), 0U);
    const std::size_t cd = second + 30 + 5;
    EXPECT_EQ(le32(b, cd), 0x02014B50U);
    EXPECT_EQ(b.substr(cd + 46, 3), "one");
    EXPECT_EQ(le32(b, cd + 42), 0U);
    const std::size_t cd2 = cd + 46 + 3;
    EXPECT_EQ(le32(b, cd2), 0x02014B50U);
    EXPECT_EQ(b.substr(cd2 + 46, 5), "empty");
    EXPECT_EQ(le32(b, cd2 + 42), second);
    const std::size_t end = cd2 + 46 + 5;
    ASSERT_EQ(b.size(), end + 22);
    EXPECT_EQ(le16(b, end + 10), 2);
    EXPECT_EQ(le32(b, end + 12), end - cd);
    EXPECT_EQ(le32(b, end + 16), cd);
}

TEST(ZipBytes, EmptyListIsTheEndRecordAlone) {
    auto z = diag::zip_bytes({}, 1, 2);
    ASSERT_TRUE(z);
    // With no members the count, directory size and directory offset are all zero, and the 22
    // bytes of the end record are a complete archive.
    ASSERT_EQ(z->size(), 22U);
    EXPECT_EQ(le32(*z, 0), 0x06054B50U);
    EXPECT_EQ(le16(*z, 10), 0);
    EXPECT_EQ(le32(*z, 12), 0U);
    EXPECT_EQ(le32(*z, 16), 0U);
}

TEST(ZipBytes, RefusesWhatTheFormatCannotHoldNamingTheEntry) {
    const std::string prefix = "the archive exceeds the limits of the ZIP format: ";
    // A name longer than its 16-bit length field: named, but cut to a readable length.
    auto long_name = diag::zip_bytes({{"ok.txt", "a"}, {std::string(65536, 'n'), "x"}}, 0, 0);
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error(), prefix + std::string(200, 'n') + "\u2026");
    // 65535 is the largest value a 16-bit length holds, so this name still fits; the one above is
    // a single byte longer.
    EXPECT_TRUE(diag::zip_bytes({{std::string(65535, 'n'), "x"}}, 0, 0));
    // 0xFFFF entries would read as a ZIP64 marker: the first entry past the limit is named.
    std::vector<diag::Entry> many(65534, diag::Entry{"e", ""});
    // This is member number 65535, at index 65534. Taking it away again below leaves exactly the
    // largest accepted count.
    many.push_back({"last.log", ""});
    auto refused = diag::zip_bytes(many, 0, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), prefix + "last.log");
    many.pop_back();
    EXPECT_TRUE(diag::zip_bytes(many, 0, 0));
}

// The limits at their edges, on sizes alone: an archive of 4 GiB is more than a test should build.
TEST(FirstPastZipLimits, EachLimitAtItsEdgeAndOnePast) {
    using Sizes = std::vector<diag::EntrySize>;
    constexpr std::uint64_t kLast32 = 0xFFFFFFFEULL;  // 0xFFFFFFFF marks ZIP64 records
    constexpr std::size_t kMostEntries = 0xFFFE;      // 0xFFFF likewise
    // Members whose central directory headers take exactly `central` bytes, spread over the most members.
    auto central_of = [](std::uint64_t central) {
        Sizes out(kMostEntries);
        // Each header has 46 fixed bytes and the names make up the rest. For kLast32 that is
        // 4291952730 bytes over 65534 members: 65492 each, and one more for the first two. Names
        // thus stay under 65535, and the body, with only 30 fixed bytes per member, stays under
        // its own limit, so the central directory alone decides the result.
        const std::uint64_t names = central - 46 * kMostEntries;
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i].name = names / kMostEntries + (i < names % kMostEntries ? 1 : 0);
        }
        return out;
    };
    struct Case {
        const char* name;
        Sizes sizes;
        // Index of the first member that no longer fits. Index 0 is a real answer, so "all fit"
        // needs nullopt.
        std::optional<std::size_t> past;
    };
    // A size is the name length, then the data length. A member takes 30 bytes plus both, and the
    // body's end is the central directory's offset: 30 + 1 + (kLast32 - 31) gives kLast32, which
    // fits, and one byte more gives the marker 0xFFFFFFFF. In the two-member rows the first takes
    // 30 + 1 + 100 = 131.
    const Case cases[] = {
        {"body up to the last offset", {{1, kLast32 - 30 - 1}}, std::nullopt},
        {"body one past", {{1, kLast32 - 30}}, 0},
        {"second member ends the body at the last offset", {{1, 100}, {1, kLast32 - 131 - 31}}, std::nullopt},
        {"second member one past", {{1, 100}, {1, kLast32 - 131 - 30}}, 1},
        {"member bytes past 32 bits", {{0, 0xFFFFFFFFULL}}, 0},
        {"central directory at the limit", central_of(kLast32), std::nullopt},
        {"central directory one past", central_of(kLast32 + 1), kMostEntries - 1},
        {"name at its 16-bit limit", {{0xFFFF, 0}}, std::nullopt},
        {"name one past", {{0, 0}, {0x10000, 0}}, 1},
        {"most members", Sizes(kMostEntries), std::nullopt},
        {"one member more", Sizes(kMostEntries + 1), kMostEntries},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::first_past_zip_limits(c.sizes), c.past) << c.name;
}

TEST(ZipTooLargeText, NamesTheEntryReadably) {
    struct Case {
        const char* name;
        std::string entry;
        std::string text;
    };
    const std::string prefix = "the archive exceeds the limits of the ZIP format: ";
    const std::string e_acute = "\u00e9";  // two bytes in UTF-8
    // The limit is 200 bytes and the ellipsis appears only when something was cut. In the last row
    // 199 x plus the two-byte character reach 201, so the cut backs up to 199 rather than split
    // the character.
    const Case cases[] = {
        {"plain", "wine.log", prefix + "wine.log"},
        {"invalid UTF-8 replaced", "a\xff.log", prefix + "a\ufffd.log"},
        {"exactly at the cut", std::string(200, 'x'), prefix + std::string(200, 'x')},
        {"cut between characters", std::string(199, 'x') + e_acute + "tail", prefix + std::string(199, 'x') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::zip_too_large_text(c.entry), c.text) << c.name;
}

// Lists the archive with Python's zipfile: names, sizes, CRC check and the entries' date_time.
util::Json python_listing(const std::filesystem::path& zip) {
    // testzip returns the first member whose CRC fails, or None, which arrives as a JSON null.
    // Decoding as latin-1 maps each byte to the code point of the same number, so binary data
    // survives the trip through JSON.
    static constexpr const char* kScript = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    out = {"bad": bad, "entries": [{"name": i.filename, "size": i.file_size, "compress": i.compress_type,
            "date_time": list(i.date_time), "data": z.read(i).decode("latin-1")} for i in z.infolist()]}
print(json.dumps(out))
)";
    auto r = run_program({"python3", "-c", kScript, zip.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return util::Json::parse(r.out);
}

TEST(ZipStore, StandardReadersAcceptTheArchive) {
    TempDir t;
    const auto path = t / "sub/dir/out.zip";  // missing parents are created
    std::string binary;
    // All 256 byte values, NUL and line breaks included, so text handling anywhere on the way
    // would alter the data compared at the end.
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(diag::zip_store({{"a.txt", "abc"}, {"empty", ""}, {"bin.dat", binary}}, path));
    auto listing = python_listing(path);
    EXPECT_TRUE(listing["bad"].is_null());
    ASSERT_EQ(listing["entries"].size(), 3U);
    EXPECT_EQ(listing["entries"][0]["name"], "a.txt");
    EXPECT_EQ(listing["entries"][0]["data"], "abc");
    EXPECT_EQ(listing["entries"][1]["name"], "empty");
    EXPECT_EQ(listing["entries"][1]["size"], 0);
    EXPECT_EQ(listing["entries"][2]["size"], 256);
    for (const auto& e : listing["entries"]) {
        EXPECT_EQ(e["compress"], 0);
        // One stamp serves the whole archive, which is why checking the first entry's date below
        // is enough.
        EXPECT_EQ(e["date_time"], listing["entries"][0]["date_time"]);
    }
    // The stamp is the moment of writing, in UTC, to the DOS format's two seconds.
    std::time_t now = std::chrono::system_clock::to_time_t(before);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const auto& dt = listing["entries"][0]["date_time"];
    // tm_year counts from 1900 and tm_mon from 0, while zipfile reports the calendar year and
    // months from 1.
    EXPECT_EQ(dt[0], utc.tm_year + 1900);
    EXPECT_EQ(dt[1], utc.tm_mon + 1);
    EXPECT_EQ(dt[2], utc.tm_mday);

    auto unzip = run_program({"unzip", "-t", path.string()});
    EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
    EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
    auto bsdtar = run_program({"bsdtar", "-tf", path.string()});
    EXPECT_EQ(bsdtar.status, 0) << bsdtar.err;
    // Members are listed in the order they were passed to zip_store.
    EXPECT_EQ(bsdtar.out, "a.txt\nempty\nbin.dat\n");
    auto extract = run_program({"bsdtar", "-xOf", path.string(), "bin.dat"});
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(extract.out, binary);
}

TEST(ZipStore, WriteErrorComesBackUnchanged) {
    TempDir t;
    // A plain file where a folder is needed makes creating the parent fail with ENOTDIR, error 20,
    // and the text must arrive without a prefix.
    testing_support::write_file(t / "file", "x");
    auto st = diag::zip_store({{"a", "b"}}, t / "file/out.zip");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Not a directory (os error 20)");
    EXPECT_FALSE(std::filesystem::exists(t / "file/out.zip.atomic.tmp"));
}

}  // namespace
