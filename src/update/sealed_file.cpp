// The self-update's sealed memory file: appended to, sealed, then read through a read-only mapping.
#include "update/sealed_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <utility>

#include "util/fs.hpp"

namespace update {
namespace {

// Every seal there is but F_SEAL_FUTURE_WRITE, which F_SEAL_WRITE already covers.
constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
// The longest name memfd_create takes.
constexpr std::size_t kMaxName = 249;

}  // namespace

std::optional<SealedFile> SealedFile::create(std::string_view name) {
    const std::string cut(name.substr(0, kMaxName));
    const int fd = ::memfd_create(cut.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::nullopt;
    return SealedFile(fd);
}

SealedFile::SealedFile(SealedFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      written_(std::exchange(other.written_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      sealed_(std::exchange(other.sealed_, false)) {}

SealedFile::~SealedFile() {
    if (map_ != nullptr) ::munmap(map_, written_);
}

bool SealedFile::append(std::string_view chunk) {
    if (sealed_ || !util::write_all(fd_.fd, chunk)) return false;
    written_ += chunk.size();
    return true;
}

bool SealedFile::seal() {
    if (sealed_) return true;
    if (::fcntl(fd_.fd, F_ADD_SEALS, kSeals) != 0) return false;
    // Judged on what the file says of itself, not on what the call answered.
    const int seals = ::fcntl(fd_.fd, F_GET_SEALS);
    struct stat st {};
    if (seals < 0 || (seals & kSeals) != kSeals || ::fstat(fd_.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != written_) {
        return false;
    }
    if (written_ > 0) {
        void* at = ::mmap(nullptr, written_, PROT_READ, MAP_PRIVATE, fd_.fd, 0);
        if (at == MAP_FAILED) return false;
        map_ = at;
    }
    sealed_ = true;
    return true;
}

std::string_view SealedFile::bytes() const {
    if (!sealed_ || map_ == nullptr) return {};
    return {static_cast<const char*>(map_), written_};
}

}  // namespace update
