// The manifest reader, the streaming hasher, the temporary download name, the hash cache and the core check.
#include "content/manifest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "content/hashing.hpp"
#include "content/sync.hpp"
#include "content/verify.hpp"
#include "support/bounded.hpp"
#include "support/clone_home.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "util/tmp_file.hpp"

namespace {

namespace fs = std::filesystem;
using content::HashCache;
using content::ManifestFile;
using content::RequiredFile;
using content_testing::sha;
using testing_support::TempDir;
using testing_support::write_file;

// It has the shape of a SHA-256 digest in hex, 64 characters, for entries that must be judged by
// something other than a matching digest.
const std::string kSha(64, 'a');

TEST(ManifestReader, ReadsOrRefusesTheWholeDocument) {
    struct Case {
        std::string text;
        bool readable;
    };
    // The smallest entry the reader accepts: a path and a digest, with the size left out.
    const std::string f = R"({"path":"a","sha256":"x"})";
    // Unknown fields are ignored at the top level and inside entries, but a repeated key is
    // refused even inside an unknown field. A field that may be left out may still not be null: an
    // entry without "size" is read, one with "size":null is not.
    const Case cases[] = {
        {R"({"files":[]})", true},
        {R"({"files":[]}  )"
         "\n",
         true},
        {R"({"v":3,"files":[{"path":"a","sha256":"x","size":5,"extra":1}],"other":{"k":1}})", true},
        {R"({"files":[)" + f + R"(],"required":[{"path":"r"}],"required_dirs":["d"]})", true},
        {R"({"files":[],"files":[]})", false},                           // duplicate at the top
        {R"({"files":[{"path":"a","path":"b","sha256":"x"}]})", false},  // duplicate inside an entry
        {R"({"files":[],"v":{"k":1,"k":2}})", false},                    // duplicate anywhere
        {R"({"files":[]} x)", false},                                    // trailing text
        {R"({"files":[]}{})", false},
        {R"({})", false},  // no "files"
        {R"([])", false},
        {R"({"files":{}})", false},
        {R"({"files":[{"sha256":"x"}]})", false},
        {R"({"files":[{"path":"a"}]})", false},
        {R"({"files":[{"path":1,"sha256":"x"}]})", false},
        {R"({"files":[{"path":"a","sha256":null}]})", false},
        {R"({"files":[{"path":"a","sha256":"x","size":-1}]})", false},
        {R"({"files":[{"path":"a","sha256":"x","size":1.5}]})", false},
        {R"({"files":[{"path":"a","sha256":"x","size":null}]})", false},
        {R"({"files":[],"required":null})", false},
        {R"({"files":[],"required_dirs":null})", false},
        {R"({"files":[],"required_dirs":[1]})", false},
        {R"({"files":[],"required":[{"sha256":"x"}]})", false},
        {R"({"files":[],"required":[{"path":"a","path":"a"}]})", false},
        {"not json", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = content::parse_manifest(c.text);
        // The message is asked for only when there is no manifest, since only then is there an
        // error to read.
        EXPECT_EQ(static_cast<bool>(m), c.readable) << (m ? "" : m.error());
    }
    auto m = content::parse_manifest(R"({"files":[{"path":"a/b","sha256":"x","size":7},{"path":"c","sha256":"y"}],)"
                                     R"("required":[{"path":"r","size":3}],"required_dirs":["d"]})");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->files.size(), 2U);
    EXPECT_EQ(m->files[0].path, "a/b");
    EXPECT_EQ(m->files[0].size, 7U);
    // A provided file without a size reads as 0. In "required" the size is optional instead, so a
    // missing one can be told from a given 0.
    EXPECT_EQ(m->files[1].size, 0U);
    ASSERT_EQ(m->required.size(), 1U);
    EXPECT_EQ(m->required[0].size, std::optional<std::uint64_t>(3));
    EXPECT_EQ(m->required_dirs, std::vector<std::string>{"d"});
}

// The entries are read as the document is parsed, yet a document with several faults is refused for the one a
// reader that judged the whole text first would name: the text's own fault before any entry's, the first bad
// entry before a later one, and the list's entries before "required".
TEST(ManifestReader, NamesTheFaultAWholeDocumentReaderWouldName) {
    // Each text has two or more faults, and the message shows which one wins. In the first, the
    // bad path comes earlier in the text, yet the repeated "files" is named. In the last,
    // "required" is bad and comes first, yet the fault inside "files" is named.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"files":[{"path":1,"sha256":"x"}],"files":[]})", "duplicate field `files`"},
        {R"({"files":[{"sha256":"x"}],"v":{"k":1,"k":2}})", "duplicate field `k`"},
        {R"({"files":[{"path":"a"},{"sha256":"x"}]})", "missing field `sha256`"},
        {R"({"files":[{"path":"a","sha256":"x"},{"sha256":"x"},{"path":"b"}]})", "missing field `path`"},
        {R"({"required":null,"files":[{"path":"a"}]})", "missing field `sha256`"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto m = content::parse_manifest(text);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), message);
    }
    // The entry lacks its digest and there is text after the document. The syntax error has to
    // win, and only that part of the message is compared.
    auto trailing = content::parse_manifest(R"({"files":[{"path":"a"}]} x)");
    ASSERT_FALSE(trailing);
    EXPECT_NE(trailing.error().find("syntax error"), std::string::npos) << trailing.error();
}

TEST(ManifestPaths, UsableOnlyWhenRelativeWithoutNul) {
    for (const char* p : {"a", "a/b.c", "Textures/stone.dds", "a b/é"}) EXPECT_TRUE(content::usable_path(p)) << p;
    // The refused forms are the empty path, an absolute one, a step to the parent at the start or
    // further in, an empty part, a leading backslash and a drive letter. The last one needs its
    // length of 3 given, because a plain literal would end at the NUL and leave the usable path
    // "a".
    for (const std::string& p : std::vector<std::string>{"", "/etc/passwd", "../x", "a/../../x", "a//b", "\\x", "C:x",
                                                         std::string("a\0b", 3)}) {
        EXPECT_FALSE(content::usable_path(p)) << p;
    }
}

TEST(DownloadName, UniquePerWriteAndKnownToTheSweep) {
    // The temporary name no longer derives from the target, so "a.txt" and "a.download.tmp" cannot share one.
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string name = util::unique_tmp_name(".download.tmp");
        EXPECT_TRUE(name.ends_with(".download.tmp")) << name;
        // The suffix is part of the test, so a sweep for one kind of temporary file leaves the
        // other kind alone.
        EXPECT_TRUE(util::is_unique_tmp_name(name, ".download.tmp")) << name;
        EXPECT_FALSE(util::is_unique_tmp_name(name, ".repair.tmp")) << name;
        EXPECT_TRUE(seen.insert(name).second) << "drawn twice: " << name;
    }
    // An own name is ".qv-", exactly 16 hex digits and the suffix, with nothing before or after.
    // The near misses have a "g" among the digits, 15 digits, 17 digits, a leading "x" and a
    // trailing ".bak". Names such as "stone.download.tmp" could belong to a real file and must not
    // be claimed.
    const std::pair<const char*, bool> cases[] = {
        {".qv-0123456789abcdef.download.tmp", true},
        {"a.download.tmp", false},
        {"stone.download.tmp", false},
        {".qv-0123456789abcdeg.download.tmp", false},
        {".qv-0123456789abcde.download.tmp", false},
        {".qv-0123456789abcdef0.download.tmp", false},
        {"x.qv-0123456789abcdef.download.tmp", false},
        {".qv-0123456789abcdef.download.tmp.bak", false},
    };
    for (auto [name, own] : cases) EXPECT_EQ(util::is_unique_tmp_name(name, ".download.tmp"), own) << name;
}

TEST(Hasher, StreamsFilesAndKeepsManifestOrder) {
    TempDir t;
    std::vector<ManifestFile> files;
    // Enough files that several workers share them; every third differs, one is missing, one is unsafe.
    for (int i = 0; i < 60; ++i) {
        std::string name = "f" + std::to_string(i) + ".bin";
        // Lengths run from 1 to 59001 bytes, so the files take different times to hash and none is
        // empty. File 5 gets 5 * 1000 + 1 = 5001 times the letter "f", which is checked on its own
        // below.
        std::string body(static_cast<std::size_t>(i) * 1000 + 1, static_cast<char>('a' + i % 26));
        write_file(t / name, body);
        // For every third file the digest is that of the body with an "x" added, while the size
        // stays right, so only hashing the content can tell. That gives 20 differing files, from
        // f0.bin to f57.bin.
        files.push_back({name, i % 3 == 0 ? sha(body + "x") : sha(body), body.size()});
    }
    files.push_back({"missing.bin", kSha, 0});
    // The path leads out of the folder, so the entry is left out of the result altogether; it is
    // not reported as differing.
    files.push_back({"../f1.bin", kSha, 0});
    auto d = util::digest_file(t / "f5.bin");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sha, sha(std::string(5001, 'f')));
    EXPECT_EQ(d->size, 5001U);

    // The result points at manifest entries, so the paths are copied out to compare them. They
    // must come in manifest order: a worker that finishes a short file early may not move it ahead
    // of a longer one.
    std::vector<const ManifestFile*> todo = content::differing_files(t.path(), files);
    std::vector<std::string> got;
    got.reserve(todo.size());
    for (const auto* f : todo) got.push_back(f->path);
    std::vector<std::string> want;
    for (int i = 0; i < 60; i += 3) want.push_back("f" + std::to_string(i) + ".bin");
    want.emplace_back("missing.bin");
    EXPECT_EQ(got, want);
}

TEST(Hasher, NonRegularFilesDifferWithoutBlocking) {
    TempDir t;
    fs::create_directories(t / "dir");
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A hasher
    // that opened it like a plain file would hang the test.
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(content::file_differs(t / "dir", {"dir", kSha, 0}));
    EXPECT_TRUE(content::file_differs(t / "fifo", {"fifo", kSha, 0}));
    EXPECT_TRUE(content::file_differs(t / "none", {"none", kSha, 0}));
    write_file(t / "ok", "abc");
    // The entry gives size 0 and the file has 3 bytes, yet it does not differ: the digest alone
    // decides.
    EXPECT_FALSE(content::file_differs(t / "ok", {"ok", sha("abc"), 0}));
    // Digests compare as text: an upper-case digest never matches.
    std::string upper = sha("abc");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(content::file_differs(t / "ok", {"ok", upper, 0}));
}

TEST(HashCacheFile, LinesAreReadStrictly) {
    TempDir t;
    // A line is size, time, digest and path, split at the first three bars, which is why the rest
    // may hold bars of its own. A leading plus is accepted and a carriage return before the
    // newline is dropped; a minus, a leading blank or a number of 2^64 costs the line.
    write_file(t / "verify.state", "3|100|" + kSha +
                                       "|a|b|c\n"  // the path keeps its "|"
                                       "1|x|" +
                                       kSha +
                                       "|bad-mtime\n"
                                       "1|2|" +
                                       kSha +
                                       "\n"  // three parts
                                       "+4|5|" +
                                       kSha +
                                       "|plus\r\n"
                                       "-4|5|" +
                                       kSha +
                                       "|minus\n"
                                       " 4|5|" +
                                       kSha +
                                       "|blank\n"
                                       "18446744073709551616|5|" +
                                       kSha +
                                       "|overflow\n"
                                       "18446744073709551615|18446744073709551615|" +
                                       kSha +
                                       "|largest\n"
                                       "1|1|old|dup\n"
                                       "2|2|new|dup\n"
                                       "0|0||\n");
    HashCache c = HashCache::load(t / "verify.state");
    const auto& e = c.entries();
    // Five entries remain: "a|b|c", "plus", "largest", "dup" and the empty path. The bad lines are
    // dropped one by one without spoiling their neighbours.
    EXPECT_EQ(e.size(), 5U);
    ASSERT_TRUE(e.count("largest"));
    EXPECT_EQ(e.at("largest").size, UINT64_MAX);
    EXPECT_EQ(e.at("largest").mtime, UINT64_MAX);
    ASSERT_TRUE(e.count("a|b|c"));
    EXPECT_EQ(e.at("a|b|c").size, 3U);
    EXPECT_EQ(e.at("a|b|c").mtime, 100U);
    ASSERT_TRUE(e.count("plus"));
    EXPECT_EQ(e.at("plus").size, 4U);
    // Of two lines for one path the later one wins.
    EXPECT_EQ(e.at("dup").sha, "new");
    EXPECT_TRUE(e.count(""));
    // Dropping lines while loading does not mark the cache as changed, so reading alone gives no
    // reason to write it back.
    EXPECT_FALSE(c.dirty());

    write_file(t / "bad.state", std::string("1|1|") + kSha + "|x\xff\n");
    EXPECT_TRUE(HashCache::load(t / "bad.state").entries().empty());  // not UTF-8: empty cache
    EXPECT_TRUE(HashCache::load(t / "none").entries().empty());
}

// Sets access and modification time to a whole second. The tests need this because the cache
// compares seconds, and the time of a fresh write would vary from run to run. The function returns
// void because ASSERT_EQ requires that; a failure leaves only this helper, not the calling test.
void set_mtime(const fs::path& p, time_t secs) {
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(HashCacheFile, UnchangedFilesAreNotReadAgainUntilFull) {
    TempDir t;
    write_file(t / "g" / "a.bin", "first");
    set_mtime(t / "g" / "a.bin", 1700000000);
    HashCache c = HashCache::load(t / "verify.state");
    // The cache file does not exist yet, so this call reads the file and stores an entry, which
    // makes the cache dirty.
    EXPECT_EQ(c.sha_of(t / "g", "a.bin", false), sha("first"));
    EXPECT_TRUE(c.dirty());
    c.save();
    EXPECT_EQ(testing_support::read_file(t / "verify.state"), "5|1700000000|" + sha("first") + "|a.bin\n");

    // Same size, same second: the cached digest stands until a full run.
    write_file(t / "g" / "a.bin", "other");
    set_mtime(t / "g" / "a.bin", 1700000000);
    HashCache again = HashCache::load(t / "verify.state");
    EXPECT_EQ(again.sha_of(t / "g", "a.bin", false), sha("first"));
    EXPECT_FALSE(again.dirty());
    // With full set, the stored entry is passed over. The file is read, and the new digest
    // replaces the old one, so the cache is dirty again.
    EXPECT_EQ(again.sha_of(t / "g", "a.bin", true), sha("other"));
    EXPECT_TRUE(again.dirty());

    // A missing file and a folder have no digest. They give no value, with or without full,
    // instead of an error.
    EXPECT_EQ(again.sha_of(t / "g", "missing", false), std::nullopt);
    fs::create_directories(t / "g" / "dir");
    EXPECT_EQ(again.sha_of(t / "g", "dir", true), std::nullopt);

    // A cache without a file never writes.
    HashCache mem = HashCache::load(std::nullopt);
    EXPECT_TRUE(mem.sha_of(t / "g", "a.bin", false));
    mem.save();
}

// The cache keeps whole seconds since the epoch; a file dated before it is kept at 0.
TEST(HashCacheFile, TimesBeforeTheEpochAreKeptAsZero) {
    // The line reader drops a number with a minus sign, so a time kept as -100 would be lost at
    // the next load. Kept as 0 it survives, and files dated before the epoch share that value.
    const std::pair<time_t, std::uint64_t> cases[] = {{-100, 0}, {-1, 0}, {0, 0}, {1, 1}, {1700000000, 1700000000}};
    for (auto [secs, kept] : cases) {
        TempDir t;
        write_file(t / "g" / "a.bin", "abc");
        set_mtime(t / "g" / "a.bin", secs);
        HashCache c = HashCache::load(t / "verify.state");
        EXPECT_EQ(c.sha_of(t / "g", "a.bin", false), sha("abc")) << secs;
        c.save();
        EXPECT_EQ(testing_support::read_file(t / "verify.state"),
                  "3|" + std::to_string(kept) + "|" + sha("abc") + "|a.bin\n")
            << secs;
        // Read back, the entry answers for the same file without reading it.
        HashCache again = HashCache::load(t / "verify.state");
        EXPECT_EQ(again.sha_of(t / "g", "a.bin", false), sha("abc")) << secs;
        // A clean cache shows that the entry matched. The file's time has to be raised to 0 for
        // the comparison as well as for the line; otherwise a file dated -100 would never match
        // its stored 0 and would be read on every run.
        EXPECT_FALSE(again.dirty()) << secs;
    }
}

TEST(VerifyCore, SortsEveryGapIntoItsList) {
    TempDir t;
    const fs::path g = t / "game";
    write_file(g / "good.pak", "good");
    write_file(g / "bad.pak", "changed");
    write_file(g / "Req.dll", "0123456789");
    write_file(g / "Sized.dll", "12345");
    write_file(g / "Any.dat", "whatever");
    // The folder in Textures counts as content even though it is empty itself, so Textures passes.
    // Empty holds nothing and is reported just like Nowhere, which does not exist.
    fs::create_directories(g / "Textures" / "empty-sub");
    fs::create_directories(g / "Empty");
    std::vector<ManifestFile> provided = {{"good.pak", sha("good"), 4},
                                          {"bad.pak", sha("original"), 8},
                                          {"gone.pak", sha("x"), 1},
                                          {"../escape.pak", sha("x"), 1},
                                          {"/abs.pak", sha("x"), 1}};
    // A required file is checked by what its entry gives: digest, size, or presence alone.
    // Sized.dll has 5 bytes where 6 are asked for, and Any.dat passes with any content.
    std::vector<RequiredFile> required = {
        {"Req.dll", sha("0123456789"), 10},      {"Sized.dll", std::nullopt, 6},
        {"Any.dat", std::nullopt, std::nullopt}, {"Missing.dll", std::nullopt, std::nullopt},
        {"Digest.dll", sha("y"), std::nullopt},  {"../../etc/passwd", std::nullopt, std::nullopt}};
    write_file(g / "Digest.dll", "not y");
    std::vector<std::string> dirs = {"Textures", "Empty", "Nowhere", "../x"};
    HashCache cache = HashCache::load(std::nullopt);
    auto r = content::verify_install_core(g, provided, required, dirs, cache, false);
    EXPECT_FALSE(r.ok);
    // Only entries with a usable path are counted: 3 of 5 provided files, 5 of 6 required files
    // and 3 of 4 folders, 11 in all. The others are missing from the lists below too.
    EXPECT_EQ(r.checked, 3U + 5U + 3U);
    EXPECT_EQ(r.provided_bad, (std::vector<std::string>{"bad.pak", "gone.pak"}));
    // A required file that is absent and one that is present but wrong go to separate lists, each
    // in the order of the required list.
    EXPECT_EQ(r.required_missing, std::vector<std::string>{"Missing.dll"});
    EXPECT_EQ(r.required_corrupt, (std::vector<std::string>{"Sized.dll", "Digest.dll"}));
    EXPECT_EQ(r.dirs_missing, (std::vector<std::string>{"Empty", "Nowhere"}));
    EXPECT_TRUE(r.repaired.empty());
    EXPECT_EQ(r.error, std::nullopt);

    // One entry of each kind, all good, gives a count of 3. The cache from the run above is used
    // again, but with full set its entries are not relied on.
    auto clean = content::verify_install_core(g, {provided[0]}, {required[0]}, {"Textures"}, cache, true);
    EXPECT_TRUE(clean.ok);
    EXPECT_EQ(clean.checked, 3U);
}

// A run without "full" answers from the cache only while a file keeps both its size and its second: a rewrite
// whose time moved, either way, or whose size changed within the same second, is read again and found bad.
TEST(VerifyCore, ARewriteIsReadAgainUnlessSizeAndSecondBothStay) {
    struct Case {
        const char* name;
        time_t mtime;      // of the rewritten files; the first run saw them at 1700000000
        const char* body;  // of the rewritten files; the first run saw "good"
    };
    // Each case changes one thing only. "evil" has 4 bytes like "good", so just the time gives it
    // away. "evil!" has 5 bytes and keeps the second, so just the size does.
    const Case cases[] = {
        {"a later second", 1700000001, "evil"},
        {"an earlier second", 1699999999, "evil"},
        {"another size, the same second", 1700000000, "evil!"},
    };
    for (const Case& c : cases) {
        TempDir t;
        const fs::path g = t / "game";
        const std::vector<ManifestFile> provided = {{"p.pak", sha("good"), 4}};
        const std::vector<RequiredFile> required = {{"R.dll", sha("good"), 4}};
        for (const char* f : {"p.pak", "R.dll"}) {
            write_file(g / f, "good");
            set_mtime(g / f, 1700000000);
        }
        HashCache first = HashCache::load(t / "verify.state");
        ASSERT_TRUE(content::verify_install_core(g, provided, required, {}, first, false).ok) << c.name;
        // The entries go through the file on disk and are loaded again below, as they would be
        // between two separate runs.
        first.save();

        for (const char* f : {"p.pak", "R.dll"}) {
            write_file(g / f, c.body);
            set_mtime(g / f, c.mtime);
        }
        HashCache again = HashCache::load(t / "verify.state");
        auto r = content::verify_install_core(g, provided, required, {}, again, false);
        // Both lists are tested together because provided and required files go through the same
        // cache. The required file still exists, so it counts as corrupt and not as missing.
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.provided_bad, std::vector<std::string>{"p.pak"}) << c.name;
        EXPECT_EQ(r.required_corrupt, std::vector<std::string>{"R.dll"}) << c.name;
        EXPECT_TRUE(r.required_missing.empty()) << c.name;
    }
}

TEST(VerifyReportFile, PrettyJsonWithoutFinalNewline) {
    TempDir t;
    content::VerifyReport r;
    r.ok = true;
    r.checked = 2;
    r.repaired = {"a"};
    content::write_verify_report_at(t / "verify.report", r);
    // The text is compared whole, so key order, the two-space indent and the missing newline at
    // the end are all fixed. Empty lists stay as [], and the error and the two flags are written
    // although the test never sets them.
    EXPECT_EQ(testing_support::read_file(t / "verify.report"),
              "{\n  \"ok\": true,\n  \"checked\": 2,\n  \"provided_bad\": [],\n  \"required_missing\": [],\n"
              "  \"required_corrupt\": [],\n  \"dirs_missing\": [],\n  \"repaired\": [\n    \"a\"\n  ],\n"
              "  \"error\": null,\n  \"fetch_failed\": false,\n  \"served_missing\": false\n}");
    content::write_verify_report_at(std::nullopt, r);  // no data folder: nothing, no crash
}

// A hash cache replaced by a FIFO, a link or a folder gives an empty cache at once, the file a link names unread.
TEST(HashCacheFile, HostileFileGivesAnEmptyCache) {
    for (const testing_support::HostileCase& c : testing_support::kHostileCases) {
        if (c.kind == testing_support::Hostile::OversizeSparse) continue;  // the cache's own ceiling is far higher
        TempDir t;
        const fs::path file = t / "data/verify.state";
        // The file outside holds a well-formed line. If the loader followed a link to it, the
        // cache would have one entry, so the count of 0 below shows that it was not used.
        testing_support::plant_hostile(c.kind, file, t / "outside/verify.state", "3|1700000000|" + sha("abc") + "|a\n");
        // A read that blocks on the FIFO would stop the whole test program. The bound gives up
        // after 20 seconds and returns no value instead.
        auto got = testing_support::run_bounded(
            std::chrono::seconds(20), [&] { return static_cast<int>(HashCache::load(file).entries().size()); });
        // A read that did not return is recorded as a failure and the loop goes on, so the
        // remaining kinds are still tried.
        if (!got) {
            ADD_FAILURE() << c.what << ": the read did not return";
            continue;
        }
        EXPECT_EQ(*got, 0) << c.what;
    }
}

}  // namespace
