// A record of a folder tree (each entry's kind, bytes or link target, and modification time) to show that a run
// left it exactly as it was, and a finder for temporary names left anywhere below a folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace testing_support {

struct EntryState {
    char kind = '?';      // 'f' file, 'd' folder, 'l' link
    std::string content;  // a file's bytes, a link's target
    std::int64_t mtime_ns = 0;
    bool operator==(const EntryState&) const = default;
};

// Every entry below `dir` and `dir` itself, links not followed. A folder's modification time changes when a
// name is created or removed in it, so a temporary file made and deleted again still shows.
inline std::map<std::string, EntryState> snapshot(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, EntryState> out;
    auto record = [&out, &dir](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        EntryState e;
        e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            e.content = fs::read_symlink(p).string();
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
        } else if (S_ISREG(st.st_mode)) {
            e.kind = 'f';
            e.content = read_file(p);
        }
        out[p.lexically_relative(dir).generic_string()] = e;
    };
    record(dir);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        record(it->path());
    }
    return out;
}

// Names below `dir` (links not followed) that look like a temporary or staging file of the launcher.
inline std::vector<std::string> temporaries_below(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".qv-") || name.ends_with(".tmp") || name.find("staging") != std::string::npos) {
            out.push_back(it->path().lexically_relative(dir).generic_string());
        }
    }
    return out;
}

}  // namespace testing_support
