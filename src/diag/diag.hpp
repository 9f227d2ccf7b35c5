// Diagnostics export: the launcher's logs and state into a stored ZIP, secrets redacted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/app_handle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace diag {

struct DiagOut {
    bool ok = false;
    std::optional<std::string> path;
    std::uint32_t files = 0;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const DiagOut& r);

// One archive member: its name inside the archive and its bytes.
struct Entry {
    std::string name;
    std::string bytes;
};

inline constexpr const char* kNothingToExport = "nothing to export (no logs found)";
inline constexpr const char* kZipWriteFailed = "couldn't write the zip: ";
// Followed by ": " and the name of the entry that crossed a limit.
inline constexpr const char* kZipTooLarge = "the archive exceeds the limits of the ZIP format";
inline constexpr const char* kRedactedTicket = "ticket = <redacted>";
inline constexpr const char* kRedacted = "<redacted>";

// CRC-32 of ZIP and IEEE 802.3 (reflected 0xEDB88320, init and final xor 0xFFFFFFFF).
std::uint32_t crc32(std::string_view bytes);

// What a member takes of the format's fields: the byte lengths of its name and of its bytes.
struct EntrySize {
    std::uint64_t name = 0;
    std::uint64_t bytes = 0;
};
// The first member, in archive order, at which the archive would cross a limit of the format without ZIP64
// records (member count, name length, member size, a header offset, the central directory's size or offset);
// none when every member fits.
std::optional<std::size_t> first_past_zip_limits(std::span<const EntrySize> sizes);

// The whole stored archive in memory, every entry stamped with the one DOS (time, date).
// Refuses input the format cannot hold without ZIP64 records, with `zip_too_large_text` of the entry that
// crossed a limit.
util::Result<std::string> zip_bytes(const std::vector<Entry>& entries, std::uint16_t dos_time, std::uint16_t dos_date);
// "the archive exceeds the limits of the ZIP format: {name}", the name made valid UTF-8 and cut to a
// readable length.
std::string zip_too_large_text(std::string_view entry_name);
// Writes the archive through the atomic write; the write's error is returned unchanged.
util::Status zip_store(const std::vector<Entry>& entries, const std::filesystem::path& path);

// arena_link.ini with every line whose key begins with "ticket" (any case, indented or not) replaced.
std::string redact_tickets(std::string_view text);

// The launcher's and the hook's files, in the archive's order; never fails. Only regular files reached without a
// final link are read, each at most its last 16 MiB; anything else at a name is left out like a missing file.
std::vector<Entry> collect_diagnostics(const std::optional<std::filesystem::path>& app_home,
                                       const std::optional<std::filesystem::path>& game_dir);

// The desktop folder named by the user-folder configuration (user-dirs.dirs), else none.
std::optional<std::filesystem::path> desktop_dir();
// Desktop, else home, else the system's temporary folder.
std::filesystem::path export_destination();
// "2024-03-05 07:08:09Z" -> "QuellmoorVantor-diagnostics-2024-03-05-07-08-09.zip".
std::string archive_name(std::string_view utc_stamp);
// Whether `name` is what an archive write cut off part-way leaves: an archive name of the form archive_name
// gives, followed by ".atomic.tmp".
bool is_archive_leftover(std::string_view name);
// Removes such leftovers from the folder, never through a link: only regular files this user owns that no export
// (in this process or another launcher) still writes; answers how many went.
std::uint32_t sweep_archive_leftovers(const std::filesystem::path& dir);

// The background job: collect, clear the leftovers of cut-off exports, write into `dest_dir`, log.
DiagOut export_diagnostics(const std::filesystem::path& dest_dir);

DiagOut export_diagnostics_cmd(util::AppHandle& handle);

}  // namespace diag
