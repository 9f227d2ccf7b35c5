// A memory file whose bytes, once sealed, nobody can change: the self-update checks them and hands on the same file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.hpp"

namespace update {

// An anonymous memory file (memfd), filled by appending, then sealed against writing, growing, shrinking and any
// change of its seals. Sealed, its bytes stay what they are for every holder: this process, another program of
// the same user that opens it through /proc, and whatever program the descriptor is handed to. So a check made
// over bytes() holds for every later reader.
class SealedFile {
public:
    // None when the system gives no memory file (out of descriptors or memory). `name` is what /proc shows for
    // it, cut to the length the system allows.
    static std::optional<SealedFile> create(std::string_view name);

    SealedFile(const SealedFile&) = delete;
    SealedFile& operator=(const SealedFile&) = delete;
    SealedFile(SealedFile&& other) noexcept;
    SealedFile& operator=(SealedFile&&) = delete;
    ~SealedFile();

    // False when the chunk could not be written whole (the file size limit, no memory left, or already sealed).
    bool append(std::string_view chunk);
    // Seals the file and maps what it holds read-only. False when a seal did not take or the file does not hold
    // exactly the bytes appended.
    bool seal();
    // The sealed bytes; empty until seal() succeeded.
    [[nodiscard]] std::string_view bytes() const;
    // The file's descriptor (close-on-exec), to hand on to a child as one of its own.
    [[nodiscard]] int fd() const { return fd_.fd; }

private:
    explicit SealedFile(int fd) : fd_(fd) {}
    util::Fd fd_;
    std::size_t written_ = 0;
    void* map_ = nullptr;
    bool sealed_ = false;
};

}  // namespace update
