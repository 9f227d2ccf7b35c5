// The file routines: atomic write, forced copy, tree copy and count, game-folder test, sweep, relative paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/tmp_file.hpp"
#include "util/tree_copy.hpp"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Uses lstat, so a link would answer for itself and not for its target. The mask drops the file
// type and keeps the permission bits, which lets a result be compared directly with 0644. A failed
// lstat is recorded as a test failure and gives 0, since st starts zeroed.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every entry below `root`, relative, with a trailing "/" for folders and "@" for links.
std::set<std::string> tree(const fs::path& root) {
    // A sorted set, because the order in which a folder lists its entries is not fixed; tests can
    // then compare the whole tree with one literal.
    std::set<std::string> out;
    std::error_code ec;
    // The iterator does not descend into linked folders by default, so a link gives one entry and
    // nothing of what lies behind it. A missing root sets ec and gives an empty set, not an
    // exception.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).string();
        // Links are tested first because is_directory() follows them: a link to a folder would
        // otherwise be listed with "/".
        if (it->is_symlink()) {
            rel += "@";
        } else if (it->is_directory()) {
            rel += "/";
        }
        out.insert(rel);
    }
    return out;
}

TEST(SafeRel, AcceptsOnlyPathsThatStayInside) {
    struct Case {
        std::string rel;
        bool ok;
    };
    const Case cases[] = {
        {"game/Textures/a.dds", true},
        {"./a", true},
        {"ab:c", true},
        {"a", true},
        {"a/./b", true},
        {"..a/b..", true},
        {"a/b:c/d", true},
        {"\u00e9a:b", true},
        {"", false},
        {"/etc/x", false},
        {"\\x", false},
        {"a//b", false},
        {"a/", false},
        {"a\\", false},
        {"a\\\\b", false},
        {"a/../b", false},
        {"a\\..\\b", false},
        {"..", false},
        {"a/..", false},
        {"C:/x", false},
        {"C:", false},
        {"a:b", false},
        // The second character, not the second byte.
        {"\u00e9:", false},
        {"\u20ac:x", false},
        {"\U0001F600:x", false},
        // An invalid first byte reads as one replacement character.
        {std::string("\xff:x"), false},
    };
    // The quotes around the path keep the empty one recognisable in a failure message.
    for (const Case& c : cases) EXPECT_EQ(util::safe_rel(c.rel), c.ok) << '"' << c.rel << '"';
}

// The whole name has to match, so a trailing space or another number makes it an ordinary folder.
// The copy tests below rely on this: found.001 is copied while FOUND.000 is left out.
TEST(ProtectedDir, ExactlyThreeNamesIgnoringAsciiCase) {
    struct Case {
        const char* name;
        bool prot;
    };
    const Case cases[] = {
        {"found.000", true},
        {"FOUND.000", true},
        {"$RECYCLE.BIN", true},
        {"$Recycle.Bin", true},
        {"system volume information", true},
        {"System Volume Information", true},
        {"found.001", false},
        {"found.000 ", false},
        {"$recycle", false},
        {"System_Volume_Information", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(util::is_protected_dir(c.name), c.prot) << c.name;
}

// The words are looked for as unbroken substrings: "xtnlxhookx" has both, while "t-n-l-hook" has
// the letters of the first word but not next to each other.
TEST(HookFile, NeedsBothWordsAnyCaseAnyOrder) {
    EXPECT_TRUE(util::is_hook_file("TnlHookLoader.dll"));
    EXPECT_TRUE(util::is_hook_file("hook_TNL.ini"));
    EXPECT_TRUE(util::is_hook_file("xtnlxhookx"));
    EXPECT_FALSE(util::is_hook_file("hook.dll"));
    EXPECT_FALSE(util::is_hook_file("tnl.dll"));
    EXPECT_FALSE(util::is_hook_file("t-n-l-hook"));
}

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesNoTemporary) {
    TempDir t;
    fs::path target = t / "a/b/Config.ini";
    ASSERT_TRUE(util::atomic_write(target, "Width=1\n"));
    EXPECT_EQ(read_file(target), "Width=1\n");
    // Comparing the whole tree catches a leftover under whatever name, not just the temporary name
    // the other tests know.
    EXPECT_EQ(tree(t.path()), (std::set<std::string>{"a/", "a/b/", "a/b/Config.ini"}));
    // Empty content is a real write: the earlier "Width=1" must be gone, not kept because there
    // was nothing to write.
    ASSERT_TRUE(util::atomic_write(target, ""));
    EXPECT_EQ(read_file(target), "");
}

TEST(AtomicWrite, StaleTemporaryIsReplaced) {
    TempDir t;
    fs::path target = t / "Config.ini";
    write_file(target, "old");
    // The leftover is far longer than the new content. Were it opened again without being cut,
    // 9997 bytes of "z" would follow the three of "new"; and its read-only mode stops an ordinary
    // user from opening it for writing at all. It has to be removed and made afresh.
    write_file(t / "Config.ini.atomic.tmp", std::string(10000, 'z'));
    ::chmod((t / "Config.ini.atomic.tmp").c_str(), 0444);
    ASSERT_TRUE(util::atomic_write(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(t / "Config.ini.atomic.tmp"));
}

// Three things may sit at the temporary name: a link to a file, a link to nothing and a second
// name of a file. In each case the write has to make a new file there, leaving the other one
// alone.
TEST(AtomicWrite, PlantedLinkAtTheTemporaryNameDoesNotRedirectTheWrite) {
    TempDir t;
    write_file(t / "victim", "precious");
    fs::path target = t / "state";
    fs::create_symlink(t / "victim", t / "state.atomic.tmp");
    ASSERT_TRUE(util::atomic_write(target, "mine"));
    EXPECT_EQ(read_file(t / "victim"), "precious");
    EXPECT_EQ(read_file(target), "mine");
    // Renaming a planted link into place would make the target itself a link, and reading through
    // it could still give the right content.
    EXPECT_FALSE(fs::is_symlink(target));
    // symlink_status looks at the name itself. A plain exists() follows links and would report a
    // dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "state.atomic.tmp")));

    // A dangling link and a hard link are no better.
    fs::create_symlink(t / "nowhere", t / "state.atomic.tmp");
    ASSERT_TRUE(util::atomic_write(target, "again"));
    // Creating a file through a dangling link makes the file it names, so "nowhere" turning up
    // would show that the link was followed.
    EXPECT_FALSE(fs::exists(t / "nowhere"));
    // A hard link is no link to refuse on opening: it is the victim's own inode, so cutting or
    // writing it would change the victim. Only unlinking the name first keeps them apart.
    fs::create_hard_link(t / "victim", t / "state.atomic.tmp");
    ASSERT_TRUE(util::atomic_write(target, "third"));
    EXPECT_EQ(read_file(t / "victim"), "precious");
    EXPECT_EQ(read_file(target), "third");
}

TEST(AtomicWrite, FailuresAnswerTheSystemErrorAndKeepTheTarget) {
    TempDir t;
    write_file(t / "file", "x");
    // Below a regular file nothing can be created.
    auto below = util::atomic_write(t / "file" / "sub" / "Config.ini", "data");
    ASSERT_FALSE(below);
    // The text is the system's message with its number, here ENOTDIR, because a component in the
    // middle of the path is a regular file.
    EXPECT_EQ(below.error(), "Not a directory (os error 20)");
    EXPECT_EQ(read_file(t / "file"), "x");

    // A non-empty folder at the target: the rename fails and the temporary goes away.
    write_file(t / "dir" / "inner", "i");
    auto over_dir = util::atomic_write(t / "dir", "data");
    ASSERT_FALSE(over_dir);
    // Only the form of the message is checked here, not which error number the failed rename
    // gives.
    EXPECT_NE(over_dir.error().find("(os error "), std::string::npos) << over_dir.error();
    EXPECT_FALSE(fs::exists(t / "dir.atomic.tmp"));
    EXPECT_EQ(read_file(t / "dir" / "inner"), "i");
}

TEST(AtomicWrite, ReadOnlyTargetGetsTheNewContent) {
    TempDir t;
    fs::path target = t / "ro.state";
    write_file(target, "old");
    ::chmod(target.c_str(), 0444);
    ASSERT_TRUE(util::atomic_write(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    // Renaming over a file needs write permission on its folder, not on the file, so mode 0444
    // does not stop the replacement. The new file has the owner's write bit, which 0444 lacked.
    EXPECT_NE(mode_of(target) & 0200, 0U);
}

// The three whole-file writes of a path: only atomic_write makes a missing folder; the other two leave the tree
// as it was and answer the system's error.
TEST(AtomicWrite, OnlyTheFirstOfTheThreeMakesAMissingFolder) {
    using Writer = util::Status (*)(const fs::path&, std::string_view);
    // The three writers share one signature, so each row holds a plain function pointer and all
    // run through the same steps.
    struct Case {
        const char* name;
        Writer write;
        bool makes_folder;
    };
    const Case cases[] = {
        {"atomic_write", util::atomic_write, true},
        {"atomic_write_existing_dir", util::atomic_write_existing_dir, false},
        {"atomic_replace", util::atomic_replace, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        write_file(t / "here" / "old.state", "old");
        // The folder exists here, so all three must succeed; this shows that a later failure comes
        // from the missing folder alone.
        ASSERT_TRUE(c.write(t / "here" / "old.state", "new"));
        EXPECT_EQ(read_file(t / "here" / "old.state"), "new");

        auto st = c.write(t / "missing" / "Config.ini", "data");
        // The same column gives the expected result and the branch below: a write into the missing
        // folder succeeds exactly where the folder is made.
        EXPECT_EQ(static_cast<bool>(st), c.makes_folder);
        if (c.makes_folder) {
            EXPECT_EQ(read_file(t / "missing" / "Config.ini"), "data");
            EXPECT_EQ(tree(t.path()),
                      (std::set<std::string>{"here/", "here/old.state", "missing/", "missing/Config.ini"}));
        } else {
            EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
            // The unchanged tree shows that the refused write left neither a folder nor a
            // temporary file.
            EXPECT_EQ(tree(t.path()), (std::set<std::string>{"here/", "here/old.state"}));
        }
    }
}

// The one temporary-file writer every module goes through: what its caller asks for is what lands, and
// nothing planted at the temporary name or a failing step leaves anything behind.
TEST(WriteViaTmp, ModeFlushPlantedNamesAndFailures) {
    // What lies at the temporary name before the write. In the table these are combined only with
    // a plain target, so a row fails for one reason at most.
    enum class Plant { None, Symlink, DanglingLink, HardLink, Leftover };
    // Where the target lies: in an existing folder, below a regular file so that the temporary
    // cannot even be created, or on a non-empty folder so that the last step, the rename, fails.
    enum class Where { Plain, BelowFile, OverFullDir };
    // The fields follow the table's columns, not the layout that packs them best.
    struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
        const char* name;
        unsigned mode;
        // Handed on to the writer only. Flushing leaves no trace in the tree, so these rows check
        // that the outcome is the same with and without it.
        bool flush;
        Plant plant;
        Where where;
        bool ok;
    };
    const Case cases[] = {
        {"state, flushed", 0644, true, Plant::None, Where::Plain, true},
        {"game file, not flushed", 0644, false, Plant::None, Where::Plain, true},
        {"private file", 0600, true, Plant::None, Where::Plain, true},
        {"private file, not flushed", 0600, false, Plant::None, Where::Plain, true},
        {"link planted at the temporary name", 0644, true, Plant::Symlink, Where::Plain, true},
        {"link planted, not flushed", 0600, false, Plant::Symlink, Where::Plain, true},
        {"dangling link planted", 0644, true, Plant::DanglingLink, Where::Plain, true},
        {"hard link planted", 0600, true, Plant::HardLink, Where::Plain, true},
        {"hard link planted, not flushed", 0644, false, Plant::HardLink, Where::Plain, true},
        {"read-only leftover", 0644, false, Plant::Leftover, Where::Plain, true},
        {"target below a regular file", 0644, true, Plant::None, Where::BelowFile, false},
        {"target below a regular file, not flushed", 0644, false, Plant::None, Where::BelowFile, false},
        {"target is a non-empty folder", 0644, true, Plant::None, Where::OverFullDir, false},
        {"target is a non-empty folder, not flushed", 0600, false, Plant::None, Where::OverFullDir, false},
    };
    // The mask applies to the whole process and cuts the mode of new files. Setting it to 022
    // makes the result independent of the caller's shell: 0644 and 0600 both pass through it
    // unchanged and can be compared as they stand. The old mask is put back after the loop.
    const mode_t old_mask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        write_file(t / "victim", "precious");
        write_file(t / "plain", "x");
        fs::path target = t / "out.bin";
        if (c.where == Where::BelowFile) target = t / "plain" / "out.bin";
        if (c.where == Where::OverFullDir) {
            target = t / "full";
            write_file(target / "inner", "i");
        }
        // += appends to the name itself, giving "out.bin.write.tmp" beside the target; the /
        // operator would have made a new component.
        fs::path tmp = target;
        tmp += ".write.tmp";
        switch (c.plant) {
            case Plant::None:
                break;
            case Plant::Symlink:
                fs::create_symlink(t / "victim", tmp);
                break;
            case Plant::DanglingLink:
                fs::create_symlink(t / "nowhere", tmp);
                break;
            case Plant::HardLink:
                fs::create_hard_link(t / "victim", tmp);
                break;
            case Plant::Leftover:
                // The same long, read-only leftover as in the atomic_write test, now for a name
                // chosen by the caller.
                write_file(tmp, std::string(10000, 'z'));
                ::chmod(tmp.c_str(), 0444);
                break;
        }
        // Only the file name is passed for the temporary; the writer places it in the target's
        // folder.
        auto st = util::write_via_tmp(target, tmp.filename().native(), "new bytes",
                                      util::TmpWrite{.mode = c.mode, .flush = c.flush});
        // The error is read only when there is one: a row that succeeds against expectation also
        // gets here, and then has no error to print.
        ASSERT_EQ(static_cast<bool>(st), c.ok) << (st ? std::string() : st.error());
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
        // Checked in every row, whatever was planted: neither the victim's content nor the
        // dangling link's missing target may change.
        EXPECT_EQ(read_file(t / "victim"), "precious");
        EXPECT_FALSE(fs::exists(t / "nowhere"));
        if (c.ok) {
            EXPECT_EQ(read_file(target), "new bytes");
            EXPECT_FALSE(fs::is_symlink(target));
            // The mode asked for has to land exactly, also where a read-only leftover or a hard
            // link to a file of another mode was in the way.
            EXPECT_EQ(mode_of(target), c.mode);
        } else {
            EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
            // The regular file used as a folder in the path must come through the failure
            // unchanged.
            EXPECT_EQ(read_file(t / "plain"), "x");
            if (c.where == Where::BelowFile) {
                EXPECT_EQ(st.error(), "Not a directory (os error 20)");
            }
            if (c.where == Where::OverFullDir) {
                EXPECT_EQ(read_file(target / "inner"), "i");
            }
        }
    }
    ::umask(old_mask);
}

TEST(WriteViaTmp, FailingFillKeepsTheTargetAndLeavesNoTemporary) {
    for (bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flushed" : "not flushed");
        TempDir t;
        fs::path target = t / "state";
        write_file(target, "old");
        fs::path tmp = t / "state.write.tmp";
        // The fill writes four bytes and then reports failure, so a partly written temporary
        // exists at that moment. It must be removed, not renamed, and the fill's own message has
        // to reach the caller unaltered.
        auto st =
            util::write_via_tmp(target, "state.write.tmp", util::TmpWrite{.mode = 0644, .flush = flush}, [](int fd) {
                (void)util::write_all(fd, "half");
                return util::Status(util::fail("disk on fire"));
            });
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "disk on fire");
        EXPECT_EQ(read_file(target), "old");
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    }
}

// The temporary name is a name in the target's folder: one that would reach into another folder is refused, and
// nothing is written anywhere.
TEST(WriteViaTmp, TemporaryNameThatIsNoPlainNameIsRefused) {
    // Names with a separator, the two dot names, an absolute path and one ending in a slash: none
    // of them is a single entry in the target's folder.
    for (const char* name : {"sub/out.bin.tmp", "../out.bin.tmp", "..", ".", "/tmp/out.bin.tmp", "sub/"}) {
        SCOPED_TRACE(name);
        TempDir t;
        // The folder "sub" exists and the target lies one level down in "box". Both "sub/..." and
        // "../..." would therefore reach a real folder, so the refusal must come from the name,
        // and a stray file would show in the tree compared below.
        write_file(t / "box" / "sub" / "keep", "k");
        const fs::path target = t / "box" / "out.bin";
        auto st = util::write_via_tmp(target, name, "new bytes", util::TmpWrite{.mode = 0644, .flush = false});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "Invalid argument (os error 22)");
        EXPECT_EQ(tree(t.path()), (std::set<std::string>{"box/", "box/sub/", "box/sub/keep"}));
    }
}

TEST(CopyFileForce, CopiesContentAndModeThroughItsTemporary) {
    TempDir t;
    write_file(t / "src.bin", "hello world");
    ::chmod((t / "src.bin").c_str(), 0750);
    auto n = util::copy_file_force(t / "src.bin", t / "dst.bin");
    ASSERT_TRUE(n) << n.error();
    // The answer is the number of bytes copied: "hello world" has 11.
    EXPECT_EQ(*n, 11U);
    EXPECT_EQ(read_file(t / "dst.bin"), "hello world");
    // Unlike the content writers, which are given a mode or choose one, the copy takes the
    // source's permission bits.
    EXPECT_EQ(mode_of(t / "dst.bin"), 0750U);
    EXPECT_FALSE(fs::exists(t / "dst.bin.repair.tmp"));
}

TEST(CopyFileForce, ReadOnlySourceAndTargetStayReplaceable) {
    TempDir t;
    write_file(t / "src", "new");
    ::chmod((t / "src").c_str(), 0444);
    write_file(t / "dst", "old");
    ::chmod((t / "dst").c_str(), 0444);
    auto n = util::copy_file_force(t / "src", t / "dst");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(read_file(t / "dst"), "new");
    // The source's 0444 gains the owner's write bit: 0444 | 0200 = 0644. Without it the copy would
    // be read-only like its source.
    EXPECT_EQ(mode_of(t / "dst"), 0644U);
    // And once more over the copy it made.
    ASSERT_TRUE(util::copy_file_force(t / "src", t / "dst"));
}

TEST(CopyFileForce, PlantedLinkAndStaleTemporaryAreNotFollowed) {
    TempDir t;
    write_file(t / "src", "payload");
    write_file(t / "victim", "precious");
    // The copy's temporary is the target's name with ".repair.tmp" added, so this link lies
    // exactly where the copy is about to write.
    fs::create_symlink(t / "victim", t / "dst.repair.tmp");
    ASSERT_TRUE(util::copy_file_force(t / "src", t / "dst"));
    EXPECT_EQ(read_file(t / "victim"), "precious");
    EXPECT_EQ(read_file(t / "dst"), "payload");
    EXPECT_FALSE(fs::is_symlink(t / "dst"));
}

TEST(CopyFileForce, FailuresAnswerTheSystemError) {
    TempDir t;
    auto missing = util::copy_file_force(t / "nope", t / "dst");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    write_file(t / "src", "x");
    // A missing target folder gives the same error as a missing source; the copy does not create
    // folders, as atomic_write does.
    auto no_folder = util::copy_file_force(t / "src", t / "absent" / "dst");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(t / "absent"));

    write_file(t / "dir" / "inner", "i");
    auto over_dir = util::copy_file_force(t / "src", t / "dir");
    ASSERT_FALSE(over_dir);
    EXPECT_FALSE(fs::exists(t / "dir.repair.tmp"));

    // A folder as the source is refused, and no empty target may be left from the attempt.
    fs::create_directories(t / "srcdir");
    EXPECT_FALSE(util::copy_file_force(t / "srcdir", t / "dst2"));
    EXPECT_FALSE(fs::exists(t / "dst2"));
}

// Only a regular file is copied: a FIFO or a device in its place would otherwise give an empty copy, or hang.
TEST(CopyFileForce, SourceThatIsNoRegularFileIsRefused) {
    TempDir t;
    // Opening a FIFO for reading normally waits for a writer, and none comes here; a copy that
    // simply opened it would hang the test.
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    for (const fs::path& source : {t / "fifo", fs::path("/dev/null")}) {
        SCOPED_TRACE(source.string());
        auto n = util::copy_file_force(source, t / "dst");
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), "Invalid argument (os error 22)");
        EXPECT_FALSE(fs::exists(t / "dst"));
        EXPECT_FALSE(fs::exists(t / "dst.repair.tmp"));
    }
}

// The source tree of the copy and count rules.
void make_source(const fs::path& s) {
    // Has both hook words, so the copy leaves it out; hook.dll beside it has one and is copied.
    // The count includes both.
    write_file(s / "TnlHookLoader.dll", "hook");
    write_file(s / "hook.dll", "plain");
    write_file(s / "$RECYCLE.BIN" / "junk.txt", "junk");
    write_file(s / "found.001" / "kept.txt", "kept");
    write_file(s / "FOUND.000" / "lost.chk", "chk");
    write_file(s / "System Volume Information" / "x", "x");
    write_file(s / "sub" / "deep" / "game.pak", "pak");
    // The folder's name has both hook words, so the copy leaves out the folder with all it holds,
    // though inside.txt itself has an ordinary name.
    write_file(s / "tnl_hook_dir" / "inside.txt", "inside");
    write_file(s / "outside.txt", "outside");
    // One link to a file, one to a folder and one to nothing. Followed, they would add files to
    // both the copy and the count.
    fs::create_symlink(s / "outside.txt", s / "link_to_file");
    fs::create_symlink(s / "sub", s / "link_to_dir");
    fs::create_symlink(s / "missing", s / "dangling");
    // The byte 0xff occurs in no valid UTF-8, so this name tests that paths are handled as bytes
    // and not passed through text.
    write_file(s / std::string("bad\xff"
                               "name.bin"),
               "bytes");
}

TEST(CopyTree, LeavesOutHooksProtectedFoldersAndLinks) {
    TempDir t;
    make_source(t / "src");
    std::uint32_t copied = 0;
    std::uint32_t skipped = 0;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> calls;
    // The total of 99 does not match the tree on purpose of the check below: it is handed on to
    // the progress call as given, not worked out by the copy.
    auto st = util::copy_tree(
        t / "src", t / "dst" / "clone", 99, copied, skipped,
        [&](std::uint32_t d, std::uint32_t tot, const std::string& name) { calls.emplace_back(d, tot, name); });
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(copied, 5U);
    // Hooks, protected folders and links are left out without being counted as skipped.
    EXPECT_EQ(skipped, 0U);
    EXPECT_EQ(tree(t / "dst" / "clone"), (std::set<std::string>{"hook.dll", "found.001/", "found.001/kept.txt", "sub/",
                                                                "sub/deep/", "sub/deep/game.pak", "outside.txt",
                                                                std::string("bad\xff"
                                                                            "name.bin")}));
    EXPECT_EQ(read_file(t / "dst" / "clone" /
                        std::string("bad\xff"
                                    "name.bin")),
              "bytes");
    // Progress: one call per copied file, counting up, with the name (not the path), lossily as text.
    ASSERT_EQ(calls.size(), 5U);
    // Names are gathered in a set since the order of copying depends on the folder listing; only
    // the running number, from 1 to 5, is checked in order.
    std::set<std::string> names;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(std::get<0>(calls[i]), i + 1);
        EXPECT_EQ(std::get<1>(calls[i]), 99U);
        names.insert(std::get<2>(calls[i]));
    }
    // The invalid byte appears as the three bytes EF BF BD, the replacement character U+FFFD. That
    // holds for the progress text only; the copied file keeps its original name.
    EXPECT_EQ(names,
              (std::set<std::string>{"hook.dll", "kept.txt", "game.pak", "outside.txt", "bad\xef\xbf\xbdname.bin"}));
}

TEST(CopyTree, CountersAccumulateAndMissingSourceCountsOneSkip) {
    TempDir t;
    write_file(t / "src" / "a", "a");
    // Counters that do not start at zero show that the copy adds to them: 10 becomes 11 with one
    // file, and 3 stays 3. A caller can thus run several copies into one pair of totals, and has
    // to set them first.
    std::uint32_t copied = 10;
    std::uint32_t skipped = 3;
    ASSERT_TRUE(util::copy_tree(t / "src", t / "dst", 0, copied, skipped, nullptr));
    EXPECT_EQ(copied, 11U);
    EXPECT_EQ(skipped, 3U);
    // A source that cannot be listed is no failure: the call succeeds, adds one skip and still
    // makes the target folder.
    ASSERT_TRUE(util::copy_tree(t / "absent", t / "dst2", 0, copied, skipped, nullptr));
    EXPECT_EQ(skipped, 4U);
    EXPECT_TRUE(fs::is_directory(t / "dst2"));
}

TEST(CopyTree, TargetThatCannotBeCreatedFails) {
    TempDir t;
    write_file(t / "src" / "sub" / "a", "a");
    write_file(t / "blocker", "file");
    std::uint32_t copied = 0;
    std::uint32_t skipped = 0;
    auto st = util::copy_tree(t / "src", t / "blocker" / "clone", 0, copied, skipped, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Not a directory (os error 20)");

    // A sub-folder whose target is taken by a file fails the whole copy at once.
    write_file(t / "dst" / "sub", "file in the way");
    // The source's "sub" needs a folder where the target has a file. This ends the copy with an
    // error, in contrast to the missing source above, which only adds a skip.
    auto nested = util::copy_tree(t / "src", t / "dst", 0, copied, skipped, nullptr);
    EXPECT_FALSE(nested);
}

TEST(CountFiles, CountsHooksButNotProtectedFoldersOrLinks) {
    TempDir t;
    make_source(t / "src");
    // TnlHookLoader.dll, hook.dll, found.001/kept.txt, sub/deep/game.pak, tnl_hook_dir/inside.txt,
    // outside.txt and the non-UTF-8 name.
    EXPECT_EQ(util::count_files(t / "src"), 7U);
    // A root that is missing or is no folder counts as zero files, so the caller gets no sign of
    // an error from the number.
    EXPECT_EQ(util::count_files(t / "absent"), 0U);
    write_file(t / "plain", "x");
    EXPECT_EQ(util::count_files(t / "plain"), 0U);
}

TEST(IsGameDir, RegularExecutableOrWindowedVariant) {
    struct Case {
        const char* what;
        // Fills an empty folder for the case; each one gets its own, so no executable is left over
        // from the row before.
        std::function<void(const fs::path&)> make;
        bool game;
    };
    const Case cases[] = {
        {"empty folder", [](const fs::path&) {}, false},
        {"OrvaneMP.exe", [](const fs::path& d) { write_file(d / "OrvaneMP.exe", "MZ"); }, true},
        {"windowed only", [](const fs::path& d) { write_file(d / "OrvaneMP_Windowed.exe", "MZ"); }, true},
        {"executable is a folder", [](const fs::path& d) { fs::create_directories(d / "OrvaneMP.exe"); }, false},
        {"windowed is a folder, plain is a file",
         [](const fs::path& d) {
             fs::create_directories(d / "OrvaneMP_Windowed.exe");
             write_file(d / "OrvaneMP.exe", "MZ");
         },
         true},
        {"link to a regular file",
         [](const fs::path& d) {
             write_file(d / "real.exe", "MZ");
             fs::create_symlink(d / "real.exe", d / "OrvaneMP.exe");
         },
         true},
        {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "OrvaneMP.exe"); }, false},
        {"other letter case", [](const fs::path& d) { write_file(d / "orvanemp.exe", "MZ"); }, false},
    };
    for (const Case& c : cases) {
        TempDir t;
        c.make(t.path());
        // Either name is enough if it leads to a regular file, links followed. A folder under one
        // name does not rule out the other, and the letter case has to match.
        EXPECT_EQ(util::is_game_dir(t.path()), c.game) << c.what;
    }
    EXPECT_FALSE(util::is_game_dir("/nonexistent/folder"));
}

TEST(SweepOrphanTmps, RemovesTheFourEndingsOnlyAndNeverFollowsLinks) {
    TempDir t;
    fs::path g = t / "game";
    // Downloads go through unique names; a file that only ends in ".download.tmp" may be a game file.
    write_file(g / "a.download.tmp", "a");
    write_file(g / ".qv-0123456789abcdef.download.tmp", "left by a download");
    write_file(g / ".qv-0123456789ABCDEF.download.tmp", "not of that form");
    write_file(g / ".qv-0123.download.tmp", "too short");
    write_file(g / "sub" / "b.rebuild.tmp", "b");
    write_file(g / "c.ATOMIC.TMP", "c");
    write_file(g / "d.tmp", "d");
    write_file(g / "Config.ini.atomic.tmp", "e");
    // The sweep goes into protected folders, which the copy and the count leave out.
    write_file(g / "$RECYCLE.BIN" / "f.repair.tmp", "f");
    write_file(g / "keep.atomic.tmp.bak", "k");
    write_file(t / "outside" / "o.download.tmp", "o");
    write_file(t / "victim", "precious");
    // A link whose own name has a swept ending stays, as does the file it points to.
    fs::create_symlink(t / "victim", g / "link.atomic.tmp");
    fs::create_symlink(t / "outside", g / "linkdir");
    // A folder with a swept ending is kept as well, but it is entered and the leftover inside it
    // removed.
    fs::create_directories(g / "folder.atomic.tmp");
    write_file(g / "folder.atomic.tmp" / "inner.repair.tmp", "i");

    // The five are the download name with 16 lower-case hex digits, b.rebuild.tmp,
    // Config.ini.atomic.tmp, f.repair.tmp in the protected folder and inner.repair.tmp. Endings
    // are matched by exact case, so c.ATOMIC.TMP stays.
    EXPECT_EQ(util::sweep_orphan_tmps(g), 5U);
    EXPECT_EQ(tree(g),
              (std::set<std::string>{"a.download.tmp", ".qv-0123456789ABCDEF.download.tmp", ".qv-0123.download.tmp",
                                     "sub/", "c.ATOMIC.TMP", "d.tmp", "$RECYCLE.BIN/", "keep.atomic.tmp.bak",
                                     "link.atomic.tmp@", "linkdir@", "folder.atomic.tmp/"}));
    EXPECT_EQ(read_file(t / "victim"), "precious");
    EXPECT_TRUE(fs::exists(t / "outside" / "o.download.tmp"));
    // A second run finds nothing, so what the first one kept was not merely missed.
    EXPECT_EQ(util::sweep_orphan_tmps(g), 0U);
    EXPECT_EQ(util::sweep_orphan_tmps(t / "absent"), 0U);
}

TEST(RemoveTreeNofollow, RemovesLinksNotWhatTheyPointTo) {
    TempDir t;
    write_file(t / "keep" / "precious", "p");
    write_file(t / "doomed" / "a" / "b", "b");
    // Removing through this link would empty "keep"; only the link itself may go.
    fs::create_symlink(t / "keep", t / "doomed" / "a" / "to_keep");
    ASSERT_TRUE(util::remove_tree_nofollow(t / "doomed"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "doomed")));
    EXPECT_EQ(read_file(t / "keep" / "precious"), "p");
    // A tree that is already gone counts as removed.
    EXPECT_TRUE(util::remove_tree_nofollow(t / "absent"));
}

TEST(ReadFile, WholeFileOrTheSystemError) {
    TempDir t;
    // 196615 bytes: more than one read is likely to return and no multiple of 65536, so a reader
    // that stops early or drops the short tail fails. The pattern starts with a zero byte, which
    // would end the content at once if it were taken as a C string.
    std::string big(3 * 65536 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    write_file(t / "big", big);
    auto r = util::read_file(t / "big");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, big);
    auto missing = util::read_file(t / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // On Linux a folder can be opened for reading and fails only at the read itself, so this
    // covers an error that comes after a successful open.
    auto dir = util::read_file(t.path());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
}

}  // namespace
