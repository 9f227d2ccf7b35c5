// Streaming SHA-256 of game files, spread over the cores across files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content/manifest.hpp"
#include "util/result.hpp"

namespace content {

struct FileDigest {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since the epoch; 0 when earlier or unknown
    std::string sha;
};

// Follows symbolic links; anything but a regular file fails. The file is streamed, never held whole.
util::Result<FileDigest> digest_file(const std::filesystem::path& p);

// The number of workers a batch of `jobs` gets: the cores this process may run on, at most one per job.
unsigned worker_count(std::size_t jobs);

// Runs body(i) for every i below n on worker_count(n) threads; returns when all are done.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// Digests of many files, in the order of `paths`.
std::vector<util::Result<FileDigest>> digest_files(const std::vector<std::filesystem::path>& paths);

// True when the file cannot be read or its digest differs, as text, from the entry's.
bool file_differs(const std::filesystem::path& p, const ManifestFile& entry);

// The entries of `files` whose path is usable and whose file in `dir` differs, in manifest order;
// the files are hashed in parallel.
std::vector<const ManifestFile*> differing_files(const std::filesystem::path& dir,
                                                 const std::vector<ManifestFile>& files);

}  // namespace content
