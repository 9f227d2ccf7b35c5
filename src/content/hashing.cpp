// Game files compared with the manifest, hashed in parallel across files.
#include "content/hashing.hpp"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "util/beneath.hpp"
#include "util/text.hpp"

namespace content {

unsigned worker_count(std::size_t jobs) {
    unsigned cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0) cores = std::max(1U, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, cores));
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    unsigned workers = worker_count(n);
    if (workers <= 1) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    // Work is taken one index at a time, so one huge file never leaves the other workers idle behind it.
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
    };
    std::vector<std::jthread> pool;
    pool.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) {
        try {
            pool.emplace_back(loop);
        } catch (const std::system_error&) {
            break;  // fewer threads than hoped: the ones running share the work
        }
    }
    loop();
}

bool file_differs(const std::filesystem::path& p, const ManifestFile& entry) {
    auto d = util::digest_file(p);
    return !d || d->sha != entry.sha256;
}

bool file_differs(int root, const std::string& rel, const ManifestFile& entry) {
    // O_NONBLOCK: a FIFO planted under a game file's name must not hang the run.
    auto f = util::open_beneath(root, rel, O_RDONLY | O_NONBLOCK);
    if (!f) return true;
    auto d = util::digest_fd(std::move(*f));
    return !d || d->sha != entry.sha256;
}

std::vector<const ManifestFile*> differing_files(const std::filesystem::path& dir,
                                                 const std::vector<ManifestFile>& files) {
    std::vector<const ManifestFile*> usable;
    for (const ManifestFile& f : files) {
        if (usable_path(f.path)) usable.push_back(&f);
    }
    // A clone that cannot be opened holds no readable file: everything differs.
    auto root = util::open_root(dir);
    std::vector<char> differs(usable.size(), 1);
    if (root) {
        parallel_for(usable.size(),
                     [&](std::size_t i) { differs[i] = file_differs(root->fd, usable[i]->path, *usable[i]) ? 1 : 0; });
    }
    std::vector<const ManifestFile*> out;
    for (std::size_t i = 0; i < usable.size(); ++i) {
        if (differs[i] != 0) out.push_back(usable[i]);
    }
    return out;
}

}  // namespace content
