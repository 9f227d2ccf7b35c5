// The BSDIFF40 patcher, its cross-check against Debian's bspatch, and the windowed executable rebuild.
#include "install/windowed.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "install/bspatch.hpp"
#include "support/bounded.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace {

using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QV_SOURCE_DIR) / "tests/fixtures/windowed";

// The bound allows for data that bzip2 cannot shrink: the input size plus 1% plus 700 bytes. Even
// an empty string gives a complete bzip2 stream, so the blocks made here never have length zero.
std::string bz2(const std::string& raw) {
    std::string out(raw.size() + raw.size() / 100 + 700, '\0');
    // Goes in as the buffer's capacity and comes back as the compressed size, which the resize
    // below relies on.
    auto len = static_cast<unsigned>(out.size());
    // The bzip2 call takes a non-const source though it only reads it, hence the cast.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(raw.data()),  // NOLINT
                                       static_cast<unsigned>(raw.size()), 9, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

// Writes a number as BSDIFF40 stores it: eight bytes, magnitude first in little-endian order, with
// the sign in the top bit of the last byte. This is not two's complement: -2 becomes 02 00 00 00
// 00 00 00 80.
std::string offt(std::int64_t v) {
    // Adding one before negating and again after it keeps INT64_MIN from overflowing.
    std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((m >> (8 * i)) & 0xFF);
    if (v < 0) out[7] = static_cast<char>(out[7] | 0x80);
    return out;
}

// One control triple: add this many difference bytes to old bytes, then copy this many extra
// bytes, then move the old position by seek. The add also advances the old position, so seek
// counts from the end of the bytes just added.
struct Entry {
    std::int64_t add, copy, seek;
};

// A delta built by hand: the header states the block lengths of the compressed blocks given.
std::string make_delta(const std::vector<Entry>& entries, const std::string& diff, const std::string& extra,
                       std::int64_t new_size) {
    std::string ctrl;
    // Each entry takes 24 bytes. Nothing checks it against new_size or the other blocks, so a test
    // can state lengths that disagree.
    for (const Entry& e : entries) ctrl += offt(e.add) + offt(e.copy) + offt(e.seek);
    std::string c = bz2(ctrl);
    std::string d = bz2(diff);
    // The 32-byte header holds the magic at 0, the control length at 8, the difference length at
    // 16 and the new size at 24. The extra block has no stated length: it is whatever follows the
    // other two. The malformed cases patch these offsets directly.
    return "BSDIFF40" + offt(static_cast<std::int64_t>(c.size())) + offt(static_cast<std::int64_t>(d.size())) +
           offt(new_size) + c + d + bz2(extra);
}

// Runs both stages and puts the stage's name before its error, so a test can tell a delta refused
// on opening from one that fails while being applied.
util::Result<std::string> patch(std::string_view delta, std::string_view old) {
    auto opened = install::bspatch::open(delta);
    if (!opened) return util::fail("init: " + opened.error());
    auto out = install::bspatch::apply(*opened, old);
    if (!out) return util::fail("apply: " + out.error());
    return out;
}

TEST(Bspatch, HandBuiltDeltas) {
    const std::string old = "abcdefgh";
    // Adds to old bytes, copies extra bytes, seeks back and past the ends of the old file.
    std::string diff = std::string(4, '\0') + std::string("\x01\x01", 2) + std::string(3, '\0');
    // The old position goes 0, 4, 2, 4, 104, so the last three adds lie past the 8-byte old file.
    // The output adds up to 4 + 2 + 2 + 1 + 3 = 12 bytes, using 9 difference bytes and 3 extra
    // ones.
    auto out = patch(make_delta({{4, 2, -2}, {2, 1, 100}, {3, 0, 0}}, diff, "XYZ", 12), old);
    ASSERT_TRUE(out) << out.error();
    // 0..3 = abcd, then XY, seek to 2: c+1 d+1, then Z, seek far: three bytes of zero plus nothing.
    EXPECT_EQ(*out, std::string("abcdXYde") + "Z" + std::string(3, '\0'));
    // A seek before the start of the old file adds nothing there.
    out = patch(make_delta({{0, 0, -3}, {5, 0, 0}}, std::string(5, '\x01'), "", 5), old);
    ASSERT_TRUE(out) << out.error();
    // Positions -3 to -1 give the difference byte alone, then a+1 and b+1. The literal is in two
    // parts because b and c are hex digits and would otherwise join the last escape.
    EXPECT_EQ(*out, std::string("\x01\x01\x01") + "bc");
    // An empty new file needs no control entry.
    out = patch(make_delta({}, "", "", 0), old);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "");
}

// Malformed deltas, each an error of the stage that finds it.
struct Bad {
    const char* name;
    std::string delta;
    const char* error;  // with the stage: "init: ..." or "apply: ..."
};

// Used against the patcher directly and through the whole rebuild, both times with "abcdefgh" as
// the old file. A new case must fail with that old file too.
std::vector<Bad> malformed_deltas() {
    // Turns "abcdefgh" into "abcdXY". The cases derived from it change one thing each, so the
    // check named in the message is the one that fires.
    std::string good = make_delta({{4, 2, 0}}, std::string(4, '\0'), "XY", 6);
    std::vector<Bad> t;
    t.push_back({"bad magic", "BSDIFF41" + good.substr(8), "init: not a BSDIFF40 delta (bad magic)"});
    // One byte short of the 32-byte header.
    t.push_back({"short header", good.substr(0, 31), "init: delta too short for its header"});
    t.push_back({"empty", "", "init: delta too short for its header"});
    std::string neg_ctrl = good;
    // Byte 15 is the last byte of the control length, so this sets its sign bit and leaves the
    // magnitude alone.
    neg_ctrl[15] = static_cast<char>(neg_ctrl[15] | 0x80);
    t.push_back({"negative control length", neg_ctrl, "init: negative length in the delta header"});
    std::string neg_new = good;
    // Byte 31 ends the new size in the same way: 6 becomes -6.
    neg_new[31] = static_cast<char>(neg_new[31] | 0x80);
    t.push_back({"negative new size", neg_new, "init: negative length in the delta header"});
    t.push_back({"overlong control length", good.substr(0, 8) + offt(1 << 20) + good.substr(16),
                 "init: block lengths exceed the delta"});
    // Adding anything to this length overflows a signed 64-bit sum, so the bounds check has to
    // give the ordinary error without relying on such a sum.
    t.push_back({"overlong difference length", good.substr(0, 16) + offt(INT64_MAX) + good.substr(24),
                 "init: block lengths exceed the delta"});
    t.push_back({"new size over the cap",
                 good.substr(0, 24) + offt(install::bspatch::kMaxNewSize + 1) + good.substr(32),
                 "init: new size 67108865 exceeds the limit of 67108864 bytes"});
    std::string bad_bz = good;
    // The header still adds up, so opening succeeds and only decompression finds the damage.
    bad_bz[32 + 20] = static_cast<char>(bad_bz[32 + 20] ^ 0x55);  // inside the control block's compressed data
    t.push_back({"corrupt bzip2 block", bad_bz, "apply: corrupt bzip2 data in the control block"});
    std::string not_bz = good;
    // Breaks the first byte of the bzip2 signature.
    not_bz[32] = 'X';
    t.push_back({"control block not bzip2", not_bz, "apply: corrupt bzip2 data in the control block"});
    // All 7 difference bytes are there, so the only fault is that 7 exceeds the new size of 6.
    t.push_back({"add overruns", make_delta({{7, 0, 0}}, std::string(7, '\0'), "", 6),
                 "apply: control entry overruns the new file"});
    // The add of 4 fits by itself; the copy then takes the total to 7 of 6.
    t.push_back({"copy overruns", make_delta({{4, 3, 0}}, std::string(4, '\0'), "XYZ", 6),
                 "apply: control entry overruns the new file"});
    t.push_back({"negative add", make_delta({{-1, 0, 0}}, "", "", 6), "apply: negative length in the control block"});
    t.push_back({"negative copy", make_delta({{0, -5, 0}}, "", "", 6), "apply: negative length in the control block"});
    // The single entry makes 4 of the 6 bytes and no other follows.
    t.push_back({"control ends early", make_delta({{4, 0, 0}}, std::string(4, '\0'), "", 6),
                 "apply: the control block ends early"});
    t.push_back({"difference ends early", make_delta({{4, 2, 0}}, std::string(3, '\0'), "XY", 6),
                 "apply: the difference block ends early"});
    t.push_back({"extra ends early", make_delta({{4, 2, 0}}, std::string(4, '\0'), "X", 6),
                 "apply: the extra block ends early"});
    // Random bytes do not compress, so the extra block stays near 5000 bytes and cutting 2000
    // lands inside its stream. The fixed seed makes the same delta on every run.
    std::string noise(5000, '\0');
    std::mt19937 rng(7);
    for (char& c : noise) c = static_cast<char>(rng() & 0xFF);
    std::string long_extra = make_delta({{0, 5000, 0}}, "", noise, 5000);
    // Opening cannot notice the cut, as the header does not state the extra block's length. An
    // unfinished stream is told apart from one that finishes with too few bytes, as in the case
    // above.
    t.push_back({"extra block cut short", long_extra.substr(0, long_extra.size() - 2000),
                 "apply: the extra block is truncated"});
    // The second seek would take the old position past INT64_MAX. It is refused although both new
    // bytes have been made by then.
    t.push_back({"seek overflow", make_delta({{0, 1, INT64_MAX}, {0, 1, INT64_MAX}}, "", "XY", 2),
                 "apply: old-file offset out of range"});
    // Here the add overflows: the position already stands at INT64_MAX when one more byte is to be
    // taken.
    t.push_back({"seek overflow on add", make_delta({{0, 0, INT64_MAX}, {1, 0, 0}, {1, 0, 0}}, "\x01\x01", "", 2),
                 "apply: old-file offset out of range"});
    // Moving the old position does not count as progress. The new size of 1 matters, since an
    // empty new file needs no control entry.
    t.push_back({"no progress", make_delta(std::vector<Entry>(1100, {0, 0, 1}), "", "", 1),
                 "apply: the control block makes no progress"});
    return t;
}

TEST(Bspatch, MalformedDeltas) {
    for (const Bad& b : malformed_deltas()) {
        auto out = patch(b.delta, "abcdefgh");
        ASSERT_FALSE(out) << b.name;
        EXPECT_EQ(out.error(), b.error) << b.name;
    }
}

// Each of the patcher's limits taken exactly and one step past: the shortest header, the largest new file, the
// longest run of control entries that make no progress.
TEST(Bspatch, LimitsTakenExactlyAndOnePast) {
    const std::string old = "abcdefgh";
    // All three blocks are absent, not merely empty bzip2 streams; with a new size of 0 that still
    // has to apply.
    const std::string header_only = "BSDIFF40" + offt(0) + offt(0) + offt(0);
    ASSERT_EQ(header_only.size(), 32U);
    auto empty = patch(header_only, old);
    EXPECT_TRUE(empty) << empty.error();
    // A failed expectation does not end the test, so the later limits are still checked; the guard
    // keeps a failed result from being dereferenced.
    if (empty) {
        EXPECT_EQ(*empty, "");
    }

    const std::string good = make_delta({{4, 2, 0}}, std::string(4, '\0'), "XY", 6);
    // Spelled out instead of taken from kMaxNewSize, so a change to that constant shows up here.
    const std::int64_t cap = std::int64_t{64} << 20;
    // Only the opening is tried: the blocks make just 6 bytes, so applying them to this size could
    // not succeed. The delta is a temporary, and only the number new_size is read after this
    // statement.
    auto largest = install::bspatch::open(good.substr(0, 24) + offt(cap) + good.substr(32));
    EXPECT_TRUE(largest) << largest.error();
    if (largest) {
        EXPECT_EQ(largest->new_size, cap);
    }
    auto larger = install::bspatch::open(good.substr(0, 24) + offt(cap + 1) + good.substr(32));
    EXPECT_FALSE(larger);
    if (!larger) {
        EXPECT_EQ(larger.error(), "new size 67108865 exceeds the limit of 67108864 bytes");
    }

    struct Case {
        int idle;
        const char* error;  // nullptr: the delta applies
    };
    for (const Case& c : {Case{1024, nullptr}, Case{1025, "apply: the control block makes no progress"}}) {
        // Idle entries have all three fields zero. After 1024 of them the entry that makes a byte
        // is still accepted; the 1025th ends the run before it is reached.
        std::vector<Entry> entries(static_cast<std::size_t>(c.idle), Entry{0, 0, 0});
        entries.push_back({1, 0, 0});
        auto out = patch(make_delta(entries, "\x01", "", 1), old);
        if (c.error == nullptr) {
            EXPECT_TRUE(out) << c.idle << ": " << out.error();
            if (out) {
                EXPECT_EQ(*out, "b") << c.idle;  // 'a' of the old file plus one
            }
        } else {
            EXPECT_FALSE(out) << c.idle;
            if (!out) {
                EXPECT_EQ(out.error(), c.error) << c.idle;
            }
        }
    }
}

// Pairs whose new file is made from the old one in different ways, from a fixed seed.
std::vector<std::pair<std::string, std::string>> generated_pairs() {
    std::mt19937 rng(42);
    // Shares the one generator, so the order of the calls fixes the data: adding a draw early
    // changes every later pair.
    auto bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(rng() & 0xFF);
        return s;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string a = bytes(70000);
    std::string edited = a;
    // Since C++17 the right side of an assignment is evaluated first, so the order of the two
    // draws is fixed.
    for (int i = 0; i < 200; ++i) edited[rng() % edited.size()] = static_cast<char>(rng());
    // The insertion shifts what follows, so the erase below drops original bytes 48500 to 52499.
    // The result has 70000 + 1500 - 4000 = 67500 bytes.
    edited.insert(30000, bytes(1500));
    edited.erase(50000, 4000);
    pairs.emplace_back(a, edited);
    pairs.emplace_back(a, a);
    pairs.emplace_back(a, bytes(5000));                                             // unrelated
    pairs.emplace_back(a.substr(0, 1), a);                                          // from one byte
    pairs.emplace_back(a, a.substr(1000, 1));                                       // to one byte
    pairs.emplace_back(std::string(20000, 'x'), std::string(40000, 'x') + "tail");  // runs
    std::string moved = a.substr(40000) + a.substr(0, 40000);                       // blocks swapped
    pairs.emplace_back(a, moved);
    return pairs;
}

TEST(Bspatch, AgreesWithDebianBspatch) {
    if (!util::on_path("bsdiff") || !util::on_path("bspatch")) GTEST_SKIP() << "bsdiff is not installed";
    TempDir tmp;
    int n = 0;
    for (const auto& [old_bytes, new_bytes] : generated_pairs()) {
        // Must come before n is incremented, so that the trace names the folder of the pair.
        SCOPED_TRACE("pair " + std::to_string(n));
        fs::path dir = tmp / std::to_string(n++);
        write_file(dir / "old", old_bytes);
        write_file(dir / "new", new_bytes);
        auto diff = run_program({"bsdiff", (dir / "old").string(), (dir / "new").string(), (dir / "delta").string()});
        ASSERT_EQ(diff.status, 0) << diff.err;
        auto theirs =
            run_program({"bspatch", (dir / "old").string(), (dir / "theirs").string(), (dir / "delta").string()});
        ASSERT_EQ(theirs.status, 0) << theirs.err;
        auto ours = patch(read_file(dir / "delta"), old_bytes);
        ASSERT_TRUE(ours) << ours.error();
        // Two separate checks: this one shows a disagreement with bspatch, the next a result that
        // is not the file the delta was made from.
        EXPECT_EQ(*ours, read_file(dir / "theirs"));
        EXPECT_EQ(*ours, new_bytes);
    }
}

// A game folder in a private data folder, with the log read back.
class Rebuild : public ::testing::Test {
protected:
    // The log goes below LOCALAPPDATA, so the variable has to be set before any rebuild. The game
    // folder starts empty and each test puts its own base there.
    void SetUp() override {
        env_.set("LOCALAPPDATA", (tmp_ / "data").string());
        base_ = read_file(kFixtures / "OrvaneMP.exe");
        windowed_ = read_file(kFixtures / "OrvaneMP_Windowed.exe");
        fs::create_directories(game_);
    }
    [[nodiscard]] std::string log() const { return read_file(tmp_ / "data/QuellmoorVantor/launcher.log"); }
    // Looks at the name itself without following it, so a dangling link left there counts too.
    [[nodiscard]] bool tmp_left() const {
        return fs::exists(fs::symlink_status(game_ / "OrvaneMP_Windowed.rebuild.tmp"));
    }

    // Has to stay above game_, whose initialiser uses it.
    TempDir tmp_;
    EnvGuard env_;
    fs::path game_ = tmp_ / "game";
    std::string base_;
    std::string windowed_;
};

// Some tests look for these texts with "Z " before and a newline after, which pins the message to
// the end of its log line.
constexpr const char* kRebuilt = "rebuild_windowed_exe: reconstructed OrvaneMP_Windowed.exe from OrvaneMP.exe + delta";
constexpr const char* kSkipping = "rebuild_windowed_exe: OrvaneMP.exe hash differs from the delta base \u2014 skipping";
constexpr const char* kMismatch = "rebuild_windowed_exe: reconstructed hash mismatch \u2014 NOT writing";

// The fixtures, data/windowed.bsdiff and the built-in hashes have to change together, or this test
// fails.
TEST_F(Rebuild, BuiltInDeltaMatchesTheFixturePair) {
    auto d = install::builtin_windowed_delta();
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->base_sha256, util::sha256_hex(base_));
    EXPECT_EQ(d->windowed_sha256, util::sha256_hex(windowed_));
    EXPECT_EQ(d->delta, read_file(fs::path(QV_SOURCE_DIR) / "data/windowed.bsdiff"));
}

// A rebuild answers true when the right windowed file is in place, false when it declined to write
// one, and an error when patching or writing failed.
TEST_F(Rebuild, FromThePlaceholderBase) {
    write_file(game_ / "OrvaneMP.exe", base_);
    auto r = install::rebuild_windowed_exe(game_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_file(game_ / "OrvaneMP_Windowed.exe"), windowed_);
    EXPECT_EQ(util::sha256_hex(read_file(game_ / "OrvaneMP_Windowed.exe")),
              install::builtin_windowed_delta()->windowed_sha256);
    EXPECT_NE(log().find(std::string("Z ") + kRebuilt + "\n"), std::string::npos) << log();
    EXPECT_FALSE(tmp_left());

    // Already right: done, silently, without looking at the base.
    fs::remove(tmp_ / "data/QuellmoorVantor/launcher.log");
    // With the base gone, a rebuild that looked for it would answer false. With the log gone, its
    // absence afterwards shows that no line was written.
    fs::remove(game_ / "OrvaneMP.exe");
    r = install::rebuild_windowed_exe(game_);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_FALSE(fs::exists(tmp_ / "data/QuellmoorVantor/launcher.log"));

    // A stale windowed file beside the right base is replaced, even through a planted link at the temporary name.
    write_file(game_ / "OrvaneMP.exe", base_);
    write_file(game_ / "OrvaneMP_Windowed.exe", "stale");
    write_file(tmp_ / "victim", "keep");
    // Opening the temporary name for writing would follow this link and overwrite the victim file,
    // which is checked below.
    fs::create_symlink(tmp_ / "victim", game_ / "OrvaneMP_Windowed.rebuild.tmp");
    r = install::rebuild_windowed_exe(game_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(read_file(game_ / "OrvaneMP_Windowed.exe"), windowed_);
    EXPECT_EQ(read_file(tmp_ / "victim"), "keep");
    EXPECT_NE(log().find(kRebuilt), std::string::npos);
    EXPECT_FALSE(tmp_left());
}

TEST_F(Rebuild, NothingWrittenWithoutTheRightBase) {
    // No base: not done, no log line.
    auto r = install::rebuild_windowed_exe(game_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(tmp_ / "data/QuellmoorVantor/launcher.log"));

    // A base with one byte changed: the skipping line; the stale windowed file stays as it is.
    std::string changed = base_;
    // One bit changes and the length stays the same, so only the contents tell this base from the
    // right one.
    changed[1000] = static_cast<char>(changed[1000] ^ 1);
    write_file(game_ / "OrvaneMP.exe", changed);
    write_file(game_ / "OrvaneMP_Windowed.exe", "stale");
    r = install::rebuild_windowed_exe(game_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_NE(log().find(std::string("Z ") + kSkipping + "\n"), std::string::npos) << log();
    EXPECT_EQ(read_file(game_ / "OrvaneMP_Windowed.exe"), "stale");
    EXPECT_FALSE(tmp_left());
}

TEST_F(Rebuild, WrongResultIsNotWritten) {
    write_file(game_ / "OrvaneMP.exe", base_);
    auto builtin = install::builtin_windowed_delta();
    ASSERT_TRUE(builtin);
    install::WindowedDelta d = *builtin;
    // The base hash and the delta stay correct, so patching succeeds and only the check of the
    // finished bytes can stop the write. That counts as declined, not as an error.
    d.windowed_sha256 = util::sha256_hex("something else");
    auto r = install::rebuild_windowed_exe(game_, d);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_NE(log().find(std::string("Z ") + kMismatch + "\n"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(game_ / "OrvaneMP_Windowed.exe"));
    EXPECT_FALSE(tmp_left());
}

TEST_F(Rebuild, WriteFailureLeavesNoTemporaryFile) {
    write_file(game_ / "OrvaneMP.exe", base_);
    // A file cannot be renamed over a non-empty folder, so the write fails after patching has
    // succeeded.
    write_file(game_ / "OrvaneMP_Windowed.exe/inside", "x");  // a non-empty folder where the file goes
    auto r = install::rebuild_windowed_exe(game_);
    ASSERT_FALSE(r);
    // Tests for a prefix only, as the rest is the reason for the failure.
    EXPECT_EQ(r.error().rfind("write OrvaneMP_Windowed.exe: ", 0), 0U) << r.error();
    EXPECT_FALSE(tmp_left());
    EXPECT_EQ(log().find(kRebuilt), std::string::npos);
}

TEST_F(Rebuild, MalformedDeltasWriteNothing) {
    // Any bytes serve as a base here, because the deltas below carry the hash of exactly this
    // text; otherwise the rebuild would skip before reaching the patcher.
    write_file(game_ / "OrvaneMP.exe", "abcdefgh");
    for (const Bad& b : malformed_deltas()) {
        install::WindowedDelta d{b.delta, util::sha256_hex("abcdefgh"), util::sha256_hex("abcdXY")};
        auto r = install::rebuild_windowed_exe(game_, d);
        ASSERT_FALSE(r) << b.name;
        std::string want = b.error;
        want.insert(0, "bspatch ");  // "init: ..." and "apply: ..." are the patcher's stages
        EXPECT_EQ(r.error(), want) << b.name;
        EXPECT_FALSE(fs::exists(game_ / "OrvaneMP_Windowed.exe")) << b.name;
        EXPECT_FALSE(tmp_left()) << b.name;
    }
    // The hand-built good delta goes all the way.
    const std::string good = make_delta({{4, 2, 0}}, std::string(4, '\0'), "XY", 6);
    // The same two hashes as in the loop, which shows that the failures there came from the
    // deltas.
    install::WindowedDelta d{good, util::sha256_hex("abcdefgh"), util::sha256_hex("abcdXY")};
    auto r = install::rebuild_windowed_exe(game_, d);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(game_ / "OrvaneMP_Windowed.exe"), "abcdXY");
}

// A base executable replaced by a FIFO or a link is never read: the rebuild skips at once and writes nothing, even
// when the link names the right base elsewhere.
TEST_F(Rebuild, HostileBaseIsNotRead) {
    for (const testing_support::HostileCase& c : testing_support::kHostileCases) {
        if (c.kind == testing_support::Hostile::OversizeSparse || c.kind == testing_support::Hostile::Folder) continue;
        // Clears what the previous case planted.
        fs::remove_all(game_);
        fs::create_directories(game_);
        // The link cases get the right bytes to point at, so a rebuild that followed the link
        // would succeed and return 1.
        const fs::path outside = tmp_ / "outside/OrvaneMP.exe";
        testing_support::plant_hostile(c.kind, game_ / "OrvaneMP.exe", outside, base_);
        // Opening a FIFO that has no writer can block forever; the time limit turns that into a
        // failure of this case. The codes are 2 for an error, 1 for done and 0 for skipped, and
        // only 0 passes.
        auto got = testing_support::run_bounded(std::chrono::seconds(20), [&] {
            auto r = install::rebuild_windowed_exe(game_);
            if (!r) return 2;
            return *r ? 1 : 0;
        });
        if (!got) {
            ADD_FAILURE() << c.what << ": the rebuild did not return";
            continue;
        }
        EXPECT_EQ(*got, 0) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(game_ / "OrvaneMP_Windowed.exe"))) << c.what;
        EXPECT_FALSE(tmp_left()) << c.what;
    }
}

}  // namespace
