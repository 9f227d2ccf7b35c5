// What may take the place of a small file the launcher reads from a folder the player can write: a FIFO, a link
// (to a device or to a file elsewhere), a huge sparse file or a folder; planted, and described so a test can tell
// it stayed as it was.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace testing_support {

enum class Hostile { Fifo, LinkToDevZero, LinkToOutside, OversizeSparse, Folder };

struct HostileCase {
    const char* what;
    Hostile kind;
    const char* error;  // the reader's failure text for it
};
inline constexpr std::array<HostileCase, 5> kHostileCases = {{
    {"FIFO", Hostile::Fifo, "not a regular file"},
    {"link to /dev/zero", Hostile::LinkToDevZero, "a symbolic link, not followed"},
    {"link to a file outside", Hostile::LinkToOutside, "a symbolic link, not followed"},
    {"64 MiB sparse file", Hostile::OversizeSparse, "larger than 1048576 bytes"},
    {"folder", Hostile::Folder, "Is a directory (os error 21)"},
}};

// Puts `kind` at `at` (its folder made). `text` is what the file would hold: the outside file a link names holds
// it, a sparse file begins with it, a folder holds it in a file of its own.
inline void plant_hostile(Hostile kind, const std::filesystem::path& at, const std::filesystem::path& outside,
                          const std::string& text) {
    namespace fs = std::filesystem;
    fs::create_directories(at.parent_path());
    switch (kind) {
        case Hostile::Fifo:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << std::strerror(errno);
            break;
        case Hostile::LinkToDevZero:
            fs::create_symlink("/dev/zero", at);
            break;
        case Hostile::LinkToOutside:
            write_file(outside, text);
            fs::create_symlink(outside, at);
            break;
        case Hostile::OversizeSparse:
            write_file(at, text);
            ASSERT_EQ(::truncate(at.c_str(), off_t{64} << 20), 0) << std::strerror(errno);
            break;
        case Hostile::Folder:
            write_file(at / "inside", text);
            break;
    }
}

// The entry at `at` as a line of text: its type, a link's target, a file's size and first bytes.
inline std::string describe_entry(const std::filesystem::path& at) {
    namespace fs = std::filesystem;
    switch (fs::symlink_status(at).type()) {
        case fs::file_type::fifo:
            return "fifo";
        case fs::file_type::symlink:
            return "link to " + fs::read_symlink(at).string();
        case fs::file_type::directory:
            return "folder";
        case fs::file_type::regular:
            return "file of " + std::to_string(fs::file_size(at)) + " bytes beginning " + read_file(at).substr(0, 64);
        case fs::file_type::not_found:
            return "nothing";
        default:
            return "other";
    }
}

}  // namespace testing_support
