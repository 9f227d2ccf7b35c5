// Verification of the game folder: the hash cache, the core check and the report file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "content/content.hpp"
#include "content/manifest.hpp"
#include "util/fs.hpp"

namespace content {

inline constexpr std::string_view kVerifyStateName = "verify.state";
using util::kVerifyReportName;

// How long one verification may wait on the content server in all: its manifest and every file its healing sync
// fetches. A launch may be waiting on the verification, and the files not in by then are reported as lacking.
inline constexpr std::chrono::seconds kVerifyServerTime{20};

// Digests of unchanged files between runs, keyed by the relative path as the lists write it.
class HashCache {
public:
    struct Entry {
        std::uint64_t size = 0;
        std::uint64_t mtime = 0;
        std::string sha;
    };

    // Without a file the cache lives in memory only. An unreadable file gives an empty cache;
    // malformed lines are skipped.
    static HashCache load(const std::optional<std::filesystem::path>& file);
    // Writes every entry through the atomic write, only when something changed and there is a file.
    void save() const;

    // The file's digest, from the cache when size and whole-second mtime match and `full` is false.
    // None when the file is not a regular file or cannot be read; it is opened beneath `folder` without following
    // a symbolic link in any component.
    std::optional<std::string> sha_of(const std::filesystem::path& folder, const std::string& rel, bool full);
    // The same for many paths at once: misses are read in parallel; answers in the order of `rels`.
    std::vector<std::optional<std::string>> sha_of_many(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& rels, bool full);

    void forget(const std::string& rel);

    [[nodiscard]] bool dirty() const { return dirty_; }
    [[nodiscard]] const std::unordered_map<std::string, Entry>& entries() const { return entries_; }

    // One line of the cache file, "{size}|{mtime}|{sha}|{path}\n".
    static std::string line_of(const std::string& rel, const Entry& e);

private:
    std::optional<std::filesystem::path> file_;
    std::unordered_map<std::string, Entry> entries_;
    bool dirty_ = false;
};

// Checks the folder against the provided files, the required files and the required folders.
VerifyReport verify_install_core(const std::filesystem::path& game_dir, const std::vector<ManifestFile>& provided,
                                 const std::vector<RequiredFile>& required,
                                 const std::vector<std::string>& required_dirs, HashCache& cache, bool full);

// The report as pretty JSON through the atomic write; nothing without a path; errors ignored.
void write_verify_report_at(const std::optional<std::filesystem::path>& file, const VerifyReport& report);

}  // namespace content
