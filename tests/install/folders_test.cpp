// The clone lookup, the search for the player's install and the remembered install path.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/temp_dir.hpp"
#include "util/game_dirs.hpp"
#include "util/json.hpp"

namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr std::array<const char*, 13> kVars = {
    "ORVANE_GAME_DIR", "ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA",   "ProgramW6432",   "HOME",
    "XDG_DATA_HOME",   "XDG_CONFIG_HOME",   "APPDATA",      "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
    "XDG_DATA_DIRS"};

// Every variable the search reads, cleared, and a private HOME with its configuration folder.
class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kVars) env_.set(v, std::nullopt);
        env_.set("HOME", (tmp_ / "home").string());
        fs::create_directories(tmp_ / "home");
    }
    [[nodiscard]] fs::path remembered() const { return tmp_ / "home/.config/quellmoor-launcher.path"; }
    static void make_game(const fs::path& dir, const char* exe = "OrvaneMP.exe") { write_file(dir / exe, "MZ"); }

    TempDir tmp_;
    EnvGuard env_;
};

TEST_F(Folders, CloneCountsOnlyWithAnExecutable) {
    fs::path clone = tmp_ / "home/.local/share/QuellmoorVantor/game";
    EXPECT_EQ(install::resolve_game_dir(), std::nullopt);
    fs::create_directories(clone / "BuildingBlocks");
    EXPECT_EQ(install::resolve_game_dir(), std::nullopt) << "a folder without either executable";
    fs::create_directories(clone / "OrvaneMP.exe");
    EXPECT_EQ(install::resolve_game_dir(), std::nullopt) << "the executable's name as a folder";
    make_game(clone, "OrvaneMP_Windowed.exe");
    EXPECT_EQ(install::resolve_game_dir(), clone);
    env_.set("HOME", std::nullopt);
    EXPECT_EQ(install::resolve_game_dir(), std::nullopt) << "no data folder";
}

TEST_F(Folders, DefaultPlacesInOrderAndRemembered) {
    struct Place {
        const char* var;  // the variable that forms the place
        const char* rel;  // below its value
    };
    const Place places[] = {
        {"ProgramFiles(x86)", "Pennacor/Orvanhold"},
        {"ProgramFiles", "Pennacor/Orvanhold"},
        {"LOCALAPPDATA", "Pennacor/Orvanhold"},
        {"ProgramW6432", "Pennacor/Orvanhold"},
        {"HOME", ".wine/drive_c/Program Files (x86)/Pennacor/Orvanhold"},
        {"HOME", "Games/Pennacor/Orvanhold"},
    };
    for (std::size_t i = 0; i < std::size(places); ++i) {
        SCOPED_TRACE("place " + std::to_string(i + 1));
        TempDir root;
        EnvGuard local;
        fs::path home = root / "home";
        fs::create_directories(home);
        local.set("HOME", home.string());
        local.set("XDG_CONFIG_HOME", (root / "cfg").string());
        for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA", "ProgramW6432"}) {
            local.set(var, (root / var).string());
        }
        // The game at this place and at every later one: the search takes the first.
        for (std::size_t k = i; k < std::size(places); ++k) {
            fs::path base = std::string(places[k].var) == "HOME" ? home : root / places[k].var;
            make_game(base / places[k].rel, (k % 2) != 0 ? "OrvaneMP_Windowed.exe" : "OrvaneMP.exe");
        }
        fs::path base = std::string(places[i].var) == "HOME" ? home : root / places[i].var;
        fs::path expected = base / places[i].rel;

        EXPECT_EQ(install::resolve_original_dir(), expected);
        EXPECT_EQ(testing_support::read_file(root / "cfg/quellmoor-launcher.path"), expected.string());
        // Found again from the remembered path once its variable is gone.
        if (std::string(places[i].var) != "HOME") {
            local.set(places[i].var, std::nullopt);
            EXPECT_EQ(install::resolve_original_dir(), expected);
        }
    }
}

TEST_F(Folders, SourcesInOrder) {
    fs::path env_game = tmp_ / "env-game";
    fs::path kept = tmp_ / "kept-game";
    fs::path def = tmp_ / "pf/Pennacor/Orvanhold";
    make_game(env_game);
    make_game(kept, "OrvaneMP_Windowed.exe");
    make_game(def);
    env_.set("ProgramFiles", (tmp_ / "pf").string());

    // The remembered path beats the default places, with white space (also Unicode) around it.
    write_file(remembered(), "  " + kept.string() + "\u00a0\n");
    EXPECT_EQ(install::resolve_original_dir(), kept);
    EXPECT_EQ(testing_support::read_file(remembered()), "  " + kept.string() + "\u00a0\n") << "not rewritten";

    // The variable beats everything, and its hit is not remembered.
    env_.set("ORVANE_GAME_DIR", env_game.string());
    EXPECT_EQ(install::resolve_original_dir(), env_game);
    EXPECT_EQ(testing_support::read_file(remembered()), "  " + kept.string() + "\u00a0\n");

    // A variable naming a folder without the game is passed over; so is a stale remembered path.
    env_.set("ORVANE_GAME_DIR", (tmp_ / "nothing").string());
    EXPECT_EQ(install::resolve_original_dir(), kept);
    fs::remove(kept / "OrvaneMP_Windowed.exe");
    EXPECT_EQ(install::resolve_original_dir(), def);
    EXPECT_EQ(testing_support::read_file(remembered()), def.string()) << "the default hit replaces it";
}

TEST_F(Folders, NothingToFind) {
    // Neither program-folder variable nor HOME: only the first three sources could hit.
    env_.set("HOME", std::nullopt);
    EXPECT_EQ(install::resolve_original_dir(), std::nullopt);
    env_.set("HOME", (tmp_ / "home").string());
    EXPECT_EQ(install::resolve_original_dir(), std::nullopt);
    EXPECT_FALSE(fs::exists(remembered()));
    // A remembered file that is not UTF-8, or empty, names nothing.
    write_file(remembered(), " \n");
    EXPECT_EQ(install::resolve_original_dir(), std::nullopt);
    fs::path odd = tmp_ / "g\xff";
    make_game(odd);
    write_file(remembered(), odd.string());
    EXPECT_EQ(install::resolve_original_dir(), std::nullopt);
}

TEST_F(Folders, RememberIsBestEffort) {
    fs::path game = tmp_ / "g\xff";
    install::remember_game_dir(game);
    EXPECT_EQ(testing_support::read_file(remembered()), (tmp_ / "g").string() + "\uFFFD");
    // A configuration folder below a regular file: the write fails quietly.
    write_file(tmp_ / "file", "x");
    env_.set("XDG_CONFIG_HOME", (tmp_ / "file/cfg").string());
    install::remember_game_dir(game);
    env_.set("HOME", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    install::remember_game_dir(game);  // no configuration folder at all
}

TEST_F(Folders, ProgramInsideTheGameFolder) {
    // A launcher placed in the game's own folder finds it ahead of the remembered path, writing nothing.
    fs::path game = tmp_ / "install";
    make_game(game);
    fs::copy_file(testing_support::qv_invoke_path(), game / "qv-invoke");
    fs::path other = tmp_ / "other";
    make_game(other);
    write_file(remembered(), other.string());
    auto r =
        testing_support::run_program({(game / "qv-invoke").string(), "load"}, {{"HOME", (tmp_ / "home").string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(util::Json::parse(r.out).value("original_dir", ""), game.string()) << r.out;
    EXPECT_EQ(testing_support::read_file(remembered()), other.string());

    // Without the remembered file, the same run still writes none.
    fs::remove(remembered());
    r = testing_support::run_program({(game / "qv-invoke").string(), "load"}, {{"HOME", (tmp_ / "home").string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(util::Json::parse(r.out).value("original_dir", ""), game.string()) << r.out;
    EXPECT_FALSE(fs::exists(remembered()));
}

}  // namespace
