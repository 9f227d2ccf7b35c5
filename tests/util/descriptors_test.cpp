// The file helpers' descriptors are their own: each is closed once its call is done, and none is left open across
// an exec, where the game and the tools the launcher starts would inherit it. Both ways of opening beneath a root
// are covered: openat2 and the walk of the components that older kernels get.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/beneath.hpp"
#include "util/fs.hpp"
#include "util/read_bounded.hpp"
#include "util/tmp_file.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// How many descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

bool closes_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

class Descriptors : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        util::force_component_walk(GetParam());
        write_file(t_ / "a" / "f.txt", "inside");
        auto root = util::open_root(t_.path());
        ASSERT_TRUE(root) << root.error();
        root_ = std::move(*root);
    }
    void TearDown() override { util::force_component_walk(false); }

    TempDir t_;
    util::Fd root_{-1};
};

// Each helper run many times over leaves the process with the descriptors it had: one kept per call would run the
// launcher out of them over a long verification.
TEST_P(Descriptors, EveryCallClosesWhatItOpened) {
    const util::TmpWrite how{.mode = 0600, .flush = false};
    const auto fill = [](int fd) { return util::write_all(fd, "written"); };
    const util::SweepRule rule{
        .is_tmp = [](std::string_view n) { return util::is_unique_tmp_name(n, util::kDownloadTmp); },
        .kept = {},
        .recursive = true};
    const struct {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"open_beneath", [&] { (void)util::open_beneath(root_.fd, "a/f.txt", O_RDONLY); }},
        {"open_beneath of a folder", [&] { (void)util::open_beneath(root_.fd, "a", O_RDONLY | O_DIRECTORY); }},
        {"stat_beneath", [&] { (void)util::stat_beneath(root_.fd, "a/f.txt"); }},
        {"open_parent_beneath", [&] { (void)util::open_parent_beneath(root_.fd, "a/f.txt", false); }},
        {"read_bounded", [&] { (void)util::read_bounded(t_.path(), "a/f.txt", 1024); }},
        {"read_bounded of a missing file", [&] { (void)util::read_bounded(t_.path(), "a/none", 1024); }},
        {"write_beneath", [&] { (void)util::write_beneath(root_.fd, "a/w.txt", false, {}, how, fill); }},
        {"an unfinished temporary file",
         [&] { (void)util::open_tmp_beneath(root_.fd, "a/t.txt", false, {.fixed = {}, .ending = ".t.tmp"}, 0600); }},
        {"sweep_tmps_beneath", [&] { (void)util::sweep_tmps_beneath(root_.fd, rule); }},
    };
    for (const auto& c : cases) {
        const std::size_t before = open_descriptors();
        for (int i = 0; i < 20; ++i) c.run();
        EXPECT_EQ(open_descriptors(), before) << c.what << " left descriptors open";
    }
}

// What the helpers hand back is closed across an exec.
TEST_P(Descriptors, WhatTheyHandBackClosesOnExec) {
    auto file = util::open_beneath(root_.fd, "a/f.txt", O_RDONLY);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(closes_on_exec(file->fd)) << "open_beneath";
    auto dir = util::open_beneath(root_.fd, "a", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_TRUE(closes_on_exec(dir->fd)) << "open_beneath of a folder";
    auto parent = util::open_parent_beneath(root_.fd, "a/f.txt", false);
    ASSERT_TRUE(parent) << parent.error();
    EXPECT_TRUE(closes_on_exec(parent->dir.fd)) << "open_parent_beneath";
    auto made = util::make_dirs_beneath(root_.fd, "b/c");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(closes_on_exec(made->fd)) << "make_dirs_beneath";
    auto tmp = util::open_tmp_beneath(root_.fd, "a/t.txt", false, {.fixed = {}, .ending = ".t.tmp"}, 0600);
    ASSERT_TRUE(tmp) << tmp.error();
    EXPECT_TRUE(closes_on_exec(tmp->fd())) << "open_tmp_beneath";
    EXPECT_TRUE(closes_on_exec(root_.fd)) << "open_root";
}

INSTANTIATE_TEST_SUITE_P(BothWalks, Descriptors, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Walk" : "Openat2"; });

}  // namespace
