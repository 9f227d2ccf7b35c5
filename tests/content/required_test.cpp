// The strict reader of required-file lists, the built-in document and the choice of lists.
#include "content/required.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "util/data.hpp"

namespace {

using content::RequiredFile;
using content::RequiredLists;

// Each row runs through two stages, parse_json_strict and then read_required_file, and is held
// either to the exact error text or to the whole entry. A row does not say which stage must refuse
// it, so a check may move from one to the other without a change here.
TEST(RequiredReader, EntriesAndErrors) {
    struct Case {
        const char* json;
        const char* error;  // "" when the entry reads
        RequiredFile want;
    };
    // The accepted rows fix the lenient side of the reader: null for `sha256` or `size` reads like
    // an absent member, a member it does not know ("extra") is passed over, the digest's case is
    // kept ("AB"), and `size` reaches 18446744073709551615, the largest 64-bit value. `path` gets
    // no such leniency: null is an error there.
    const Case cases[] = {
        {R"({"path":"a.dll"})", "", {"a.dll", std::nullopt, std::nullopt}},
        {R"({"path":"a","sha256":null,"size":10})", "", {"a", std::nullopt, 10}},
        {R"({"path":"a","sha256":"AB","size":null,"extra":[1]})", "", {"a", "AB", std::nullopt}},
        {R"({"path":"a","size":18446744073709551615})", "", {"a", std::nullopt, 18446744073709551615ULL}},
        {R"({"sha256":"ab"})", "missing field `path`", {}},
        {R"({"path":"a","path":"b"})", "duplicate field `path`", {}},
        {R"({"path":"a","size":1,"size":1})", "duplicate field `size`", {}},
        {R"({"path":5})", "invalid type: integer `5`, expected a string", {}},
        {R"({"path":null})", "invalid type: null, expected a string", {}},
        {R"({"path":"a","sha256":true})", "invalid type: boolean `true`, expected a string", {}},
        {R"({"path":"a","size":-1})", "invalid value: integer `-1`, expected u64", {}},
        {R"({"path":"a","size":1.5})", "invalid type: floating point `1.5`, expected u64", {}},
        {R"({"path":"a","size":"10"})", "invalid type: string \"10\", expected u64", {}},
        {R"(["a"])", "invalid type: sequence, expected struct RequiredFile", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto json = content::parse_json_strict(c.json);
        // A parse error is rewrapped as a Result<RequiredFile>, so both stages end in one type and
        // `*json` is read only when there is a document.
        util::Result<RequiredFile> got =
            json ? content::read_required_file(*json) : util::Result<RequiredFile>(util::fail(json.error()));
        // Tests the first character: an empty error text starts with its terminating 0, which
        // marks a row that must read.
        if (*c.error != 0) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(RequiredReader, DocumentErrors) {
    // An entry's error comes out unchanged, without its index: in the third row the second entry
    // lacks `path`, and the text is the same as for a lone entry. `required_dirs` may be left out
    // but not be null, unlike the optional members of an entry.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"v":2})", "missing field `required`"},
        {R"({"required":{}})", "invalid type: map, expected a sequence"},
        {R"({"required":[{"path":"a"},{"size":1}]})", "missing field `path`"},
        {R"({"required":[],"required_dirs":null})", "invalid type: null, expected a sequence"},
        {R"({"required":[],"required_dirs":["a",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"required":[],"required":[]})", "duplicate field `required`"},
        {R"(7)", "invalid type: integer `7`, expected struct Doc"},
    };
    for (const auto& [json, error] : cases) {
        auto doc = content::parse_bundled_doc(json);
        ASSERT_FALSE(doc) << json;
        EXPECT_EQ(doc.error(), error) << json;
    }
    // The array is never closed. The rest of the wording belongs to the JSON library, so only
    // "parse error" is required, and the library's own "[json.exception" tag must not reach the
    // message.
    auto bad = content::parse_bundled_doc("{\"required\": [");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
    EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos) << bad.error();

    auto ok = content::parse_bundled_doc(R"({"required":[{"path":"x"}],"v":9})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->required.size(), 1U);
    EXPECT_TRUE(ok->required_dirs.empty());
}

TEST(RequiredLists, BuiltInDocument) {
    RequiredLists lists = content::bundled_required();
    // Fatal on purpose, since fixed indices up to 42 are read below.
    ASSERT_EQ(lists.files.size(), 56U);
    EXPECT_EQ(lists.dirs, std::vector<std::string>{"game/Textures"});
    EXPECT_EQ(lists.files.front().path, "OrvaneMP.exe");
    EXPECT_EQ(lists.files[5].path, "BuildingBlocks/3DTransfo.dll");
    EXPECT_EQ(lists.files[40].path, "RenderEngines/CKGLRasterizer.dll");
    EXPECT_EQ(lists.files[41].path, "arr_text.txt");
    EXPECT_EQ(lists.files[42].path, "game/OrvaneMP.vmo");
    EXPECT_EQ(lists.files.back().path, "NMO/spfx_water.nmo");
    // Index 41 is the border in the list's order: the 41 entries 0 to 40 may carry a digest and
    // size, the 15 from 41 to 55 carry neither. A new entry on the wrong side breaks this test and
    // the fill tool's test below.
    for (std::size_t i = 41; i < lists.files.size(); ++i) {
        EXPECT_FALSE(lists.files[i].sha256) << lists.files[i].path;
        EXPECT_FALSE(lists.files[i].size) << lists.files[i].path;
    }
    // A filled digest is lower-case hexadecimal and comes with a size.
    for (const RequiredFile& f : lists.files) {
        EXPECT_EQ(f.sha256.has_value(), f.size.has_value()) << f.path;
        if (f.sha256) {
            EXPECT_EQ(f.sha256->find_first_not_of("0123456789abcdef"), std::string::npos) << f.path;
            // SHA-256 gives 32 bytes, two hexadecimal digits each.
            EXPECT_EQ(f.sha256->size(), 64U) << f.path;
        }
    }
}

TEST(RequiredLists, ServedOrBuiltIn) {
    const RequiredLists builtin = content::bundled_required();
    // A local type, so this compiles only while required_lists asks nothing more of a manifest
    // than these two members.
    struct Served {
        std::vector<RequiredFile> required;
        std::vector<std::string> required_dirs;
    };
    // No manifest, or a manifest without required entries: the built-in lists, its folders ignored.
    EXPECT_EQ(content::required_lists(std::optional<Served>()).files, builtin.files);
    RequiredLists empty_files = content::required_lists(std::optional<Served>(Served{{}, {"x/y"}}));
    EXPECT_EQ(empty_files.files, builtin.files);
    EXPECT_EQ(empty_files.dirs, builtin.dirs);
    // One served entry and no folders: exactly that, "game/Textures" not checked.
    RequiredLists one = content::required_lists(std::optional<Served>(Served{{{"a", std::nullopt, 10}}, {}}));
    ASSERT_EQ(one.files.size(), 1U);
    // The extra parentheses keep the braces' commas from splitting the macro's arguments.
    EXPECT_EQ(one.files[0], (RequiredFile{"a", std::nullopt, 10}));
    EXPECT_TRUE(one.dirs.empty());
    // Never merged, duplicates kept.
    RequiredLists dup = content::required_lists(
        std::optional<Served>(Served{{{"OrvaneMP.exe", {}, {}}, {"OrvaneMP.exe", {}, {}}}, {"d"}}));
    EXPECT_EQ(dup.files.size(), 2U);
    EXPECT_EQ(dup.dirs, std::vector<std::string>{"d"});
}

TEST(RequiredLists, FillToolRoundTrip) {
    // The fill tool writes digests and sizes of the fixed entries from a known-good copy.
    testing_support::TempDir tmp;
    auto text = util::builtin_data("required.json");
    ASSERT_TRUE(text);
    // The tool rewrites the document in place, so it works on a copy.
    testing_support::write_file(tmp / "required.json", *text);
    RequiredLists lists = content::bundled_required();
    // Only the first 41 files are made. The later run must still end with status 0, so the tool
    // may not insist on the other 15.
    for (std::size_t i = 0; i < 41; ++i) {
        testing_support::write_file(tmp / "game" / lists.files[i].path, "file " + std::to_string(i));
    }
    const std::string tool = std::string(QV_SOURCE_DIR) + "/tools/fill-required.py";
    // The folder "nogame" is never made. This run comes first, while the copy still equals `text`,
    // so a single byte written before the tool gives up would show.
    auto missing =
        testing_support::run_program({"python3", tool, (tmp / "nogame").string(), (tmp / "required.json").string()});
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_EQ(testing_support::read_file(tmp / "required.json"), *text) << "nothing written";

    auto run =
        testing_support::run_program({"python3", tool, (tmp / "game").string(), (tmp / "required.json").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Read back with the strict parser, which proves that the tool's output is still a document
    // the launcher accepts.
    auto doc = content::parse_bundled_doc(testing_support::read_file(tmp / "required.json"));
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_EQ(doc->required.size(), 56U);
    for (std::size_t i = 0; i < 56; ++i) {
        const RequiredFile& f = doc->required[i];
        EXPECT_EQ(f.path, lists.files[i].path);
        if (i < 41) {
            std::string body = "file " + std::to_string(i);
            // An optional without a value never equals a number, so this also proves that the size
            // was filled in: entry 7 holds "file 7", 6 bytes, and entry 40 holds "file 40", 7
            // bytes.
            EXPECT_EQ(f.size, body.size()) << f.path;
            EXPECT_EQ(f.sha256->size(), 64U) << f.path;
        } else {
            EXPECT_FALSE(f.sha256) << f.path;
        }
    }
    EXPECT_EQ(doc->required_dirs, lists.dirs);
}

TEST(RequiredLists, UnparseableDocumentLogs) {
    testing_support::TempDir tmp;
    testing_support::EnvGuard env;
    // The log's folder hangs on this variable, so the lines read below come from this test alone.
    env.set("LOCALAPPDATA", tmp.path().string());
    const std::filesystem::path log = tmp / "QuellmoorVantor/launcher.log";
    (void)content::bundled_required();
    // Must be checked before the loop, whose failing calls create the log.
    EXPECT_FALSE(std::filesystem::exists(log)) << "the built-in document parses";
    for (int call = 1; call <= 2; ++call) {
        RequiredLists lists = content::bundled_required_from(R"({"required":[{"path":"a","path":"b"}]})");
        EXPECT_TRUE(lists.files.empty());
        EXPECT_TRUE(lists.dirs.empty());
    }
    std::string text = testing_support::read_file(log);
    const std::string line = "Z bundled required manifest UNPARSEABLE: duplicate field `path`\n";
    // `line` opens with the Z that closes the 20-character prefix, hence the minus one. With 64
    // characters in `line`, that is 2 * (20 + 64 - 1) = 166 at least.
    ASSERT_GE(text.size(), 2 * (20 + line.size() - 1));
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // Starts one past the first match, so the same line is not found twice. With no match at all,
    // npos + 1 wraps to 0 and the search fails again.
    EXPECT_NE(text.find(line, text.find(line) + 1), std::string::npos) << "one line per call: " << text;
}

// The built-in document may fill its cap of 16 MiB and not pass it by one byte: a longer one is refused unread,
// with its own line in the log.
TEST(RequiredLists, TheBuiltInDocumentMayFillItsCapButNotPassIt) {
    constexpr std::size_t kCap = std::size_t{16} << 20;
    const std::string head = R"({"required":[{"path":"x.dll"}],"required_dirs":["d"]})";
    struct Case {
        std::size_t size;
        bool read;
    };
    const Case cases[] = {{kCap - 1, true}, {kCap, true}, {kCap + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh folder for each size: a log left by one case would spoil the next one's check
        // that none exists.
        testing_support::TempDir tmp;
        testing_support::EnvGuard env;
        env.set("LOCALAPPDATA", tmp.path().string());
        std::string doc = head;
        // JSON allows blanks after the object, so the padded text would read at any length and
        // only the cap can refuse it. The single file and folder in `head` then tell read (1) from
        // refused (0).
        doc.append(c.size - head.size(), ' ');
        RequiredLists lists = content::bundled_required_from(doc);
        EXPECT_EQ(lists.files.size(), c.read ? 1U : 0U);
        EXPECT_EQ(lists.dirs.size(), c.read ? 1U : 0U);
        const std::filesystem::path log = tmp / "QuellmoorVantor/launcher.log";
        if (c.read) {
            EXPECT_FALSE(std::filesystem::exists(log));
        } else {
            EXPECT_TRUE(testing_support::read_file(log).ends_with(
                "Z bundled required manifest UNPARSEABLE: the document is longer than 16777216 bytes\n"));
        }
    }
}

}  // namespace
