// Reading the log of the preloaded flush recorder (record_fsyncs.c): one line per fsync, fdatasync and rename of a
// child process, with the real path of what it touched. A durable write shows there as its temporary file flushed,
// renamed over the target, then the target's folder flushed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/clone_home.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

// The recorder's lines, or none when the child flushed nothing.
inline std::vector<std::string> flush_log(const std::filesystem::path& log) {
    return std::filesystem::exists(log) ? content_testing::lines_of(read_file(log)) : std::vector<std::string>{};
}

// Where `line` first stands in `log` at or after `from`, or npos.
inline std::size_t find_from(const std::vector<std::string>& log, const std::string& line, std::size_t from) {
    auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(), line);
    return it == log.end() ? std::string::npos : static_cast<std::size_t>(it - log.begin());
}

inline std::string joined(const std::vector<std::string>& log) {
    std::string s;
    for (const std::string& l : log) s += l + "\n";
    return s;
}

// The file's temporary flushed, then renamed over the target, then the folder flushed: a power cut after the
// rename can bring back neither an empty file nor the old name. Checks the write that starts at or after line
// `from` of the log, and answers the line of its rename (npos when there was none).
inline std::size_t expect_durable(const std::vector<std::string>& log, const std::filesystem::path& written,
                                  const std::string& what, std::size_t from = 0) {
    // The system names descriptors by their real path.
    const std::filesystem::path target = std::filesystem::canonical(written.parent_path()) / written.filename();
    const std::string tmp = target.string() + ".atomic.tmp";
    std::size_t flushed = find_from(log, "fsync " + tmp, from);
    if (flushed == std::string::npos) flushed = find_from(log, "fdatasync " + tmp, from);
    EXPECT_NE(flushed, std::string::npos) << what << ": the temporary file was not flushed\n" << joined(log);
    if (flushed == std::string::npos) return flushed;
    std::size_t renamed = find_from(log, "rename " + target.string(), flushed + 1);
    EXPECT_NE(renamed, std::string::npos) << what << ": no rename after the file's flush\n" << joined(log);
    if (renamed == std::string::npos) return renamed;
    std::size_t folder = find_from(log, "fsync " + target.parent_path().string(), renamed + 1);
    EXPECT_NE(folder, std::string::npos) << what << ": the folder was not flushed after the rename\n" << joined(log);
    return renamed;
}

}  // namespace testing_support
