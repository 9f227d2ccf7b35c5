// Streaming SHA-256 of game files, spread over the cores across files.
#include "content/hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace content {
namespace {

// 1 MiB reads amortise the system calls and stay inside the cache.
constexpr std::size_t kChunk = std::size_t{1} << 20;

using util::Fd;

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

util::Result<FileDigest> digest_file(const std::filesystem::path& p) {
    // O_NONBLOCK: a FIFO planted under a game file's name must not hang the run; regular files ignore it.
    Fd f(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) return util::fail(util::sys_error(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return util::fail(util::sys_error(errno));
    if (!S_ISREG(st.st_mode)) return util::fail(util::sys_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FileDigest out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return util::fail("sha256 unavailable");
    thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(util::sys_error(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    out.sha = util::hex_lower(d, n);
    return out;
}

unsigned worker_count(std::size_t jobs) {
    unsigned cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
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

std::vector<util::Result<FileDigest>> digest_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<util::Result<FileDigest>> out(paths.size(), util::fail(""));
    parallel_for(paths.size(), [&](std::size_t i) { out[i] = digest_file(paths[i]); });
    return out;
}

bool file_differs(const std::filesystem::path& p, const ManifestFile& entry) {
    auto d = digest_file(p);
    return !d || d->sha != entry.sha256;
}

std::vector<const ManifestFile*> differing_files(const std::filesystem::path& dir,
                                                 const std::vector<ManifestFile>& files) {
    std::vector<const ManifestFile*> usable;
    for (const ManifestFile& f : files) {
        if (usable_path(f.path)) usable.push_back(&f);
    }
    std::vector<char> differs(usable.size(), 0);
    parallel_for(usable.size(),
                 [&](std::size_t i) { differs[i] = file_differs(dir / usable[i]->path, *usable[i]) ? 1 : 0; });
    std::vector<const ManifestFile*> out;
    for (std::size_t i = 0; i < usable.size(); ++i) {
        if (differs[i]) out.push_back(usable[i]);
    }
    return out;
}

}  // namespace content
