// Game files compared with the manifest, hashed in parallel across files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content/manifest.hpp"

namespace content {

// The number of workers a batch of `jobs` gets: the cores this process may run on, at most one per job.
unsigned worker_count(std::size_t jobs);

// Runs body(i) for every i below n on worker_count(n) threads; returns when all are done.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// True when the file cannot be read or its digest differs, as text, from the entry's.
bool file_differs(const std::filesystem::path& p, const ManifestFile& entry);
// The same for `rel` beneath the open folder `root`: a file reached through a symbolic link cannot be read.
bool file_differs(int root, const std::string& rel, const ManifestFile& entry);

// The entries of `files` whose path is usable and whose file in `dir` differs, in manifest order;
// the files are hashed in parallel, each opened beneath `dir`.
std::vector<const ManifestFile*> differing_files(const std::filesystem::path& dir,
                                                 const std::vector<ManifestFile>& files);

}  // namespace content
