// What tools/install-deps.sh installs for each run: a player's run (tools/run.sh) takes the build packages and no test
// tool, the demo run adds the stand-in game's wine and cross compiler, and the test set-up holds all of them.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

// Runs the install script with --print and takes each non-empty output line as one package name.
// The group names go on as arguments; an empty list passes none, which is how the tests ask for
// the full set. The result is a set, so the order and repeats of the printed lines do not matter.
// A failed run is recorded as a test failure but does not stop the caller, which then compares
// whatever was printed.
std::set<std::string> packages_of(const std::vector<std::string>& groups) {
    std::vector<std::string> argv{"bash", std::string(QV_SOURCE_DIR) + "/tools/install-deps.sh", "--print"};
    argv.insert(argv.end(), groups.begin(), groups.end());
    auto r = testing_support::run_program(argv, {}, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) out.insert(line);
    }
    return out;
}

TEST(InstallGroups, APlayersRunTakesTheBuildPackagesAndNoTestTool) {
    const auto run = packages_of({"run"});
    for (const char* p : {"build-essential", "cmake", "ninja-build", "libgtk-3-dev", "libwebkit2gtk-4.1-dev",
                          "libsecret-1-dev", "libcurl4-openssl-dev"}) {
        EXPECT_TRUE(run.contains(p)) << p << " is missing from a player's run";
    }
    for (const char* p : {"libgtest-dev", "libgmock-dev", "libbenchmark-dev", "clang-format", "clang-tidy", "xvfb",
                          "xdotool", "imagemagick", "chromium", "wine", "mingw-w64", "pacman-package-manager",
                          "makepkg", "gnome-keyring", "nodejs"}) {
        EXPECT_FALSE(run.contains(p)) << p << " is a test tool, not part of a player's run";
    }
}

TEST(InstallGroups, TheDemoAddsWineAndTheCrossCompilerAndTheTestsHoldEverything) {
    const auto run = packages_of({"run"});
    const auto demo = packages_of({"run", "demo"});
    const auto tests = packages_of({});
    for (const char* p : {"wine", "wine64", "mingw-w64", "dbus", "gnome-keyring"}) {
        EXPECT_TRUE(demo.contains(p)) << p << " is missing from the demo run";
    }
    // The two loops check that the plain run is a subset of the demo and the demo a subset of the
    // tests. A loop over an empty set would pass, so the named packages checked above also show
    // that neither set is empty.
    for (const std::string& p : run) EXPECT_TRUE(demo.contains(p)) << p << " is in the plain run, not in the demo";
    for (const std::string& p : demo) EXPECT_TRUE(tests.contains(p)) << p << " is in the demo, not in the tests";
    EXPECT_TRUE(tests.contains("libgtest-dev"));
}

TEST(InstallGroups, AnUnknownGroupIsRefused) {
    auto r = testing_support::run_program(
        {"bash", std::string(QV_SOURCE_DIR) + "/tools/install-deps.sh", "--print", "run", "tests"}, {}, 30);
    // The valid group comes first, so status 2 shows that one unknown name refuses the call even
    // after a good one.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown group tests"), std::string::npos) << r.err;
}

}  // namespace
