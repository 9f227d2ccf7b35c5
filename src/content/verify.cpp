// Verification of the game folder: the hash cache, the core check and the report file.
#include "content/verify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "content/hashing.hpp"
#include "util/beneath.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/read_bounded.hpp"
#include "util/text.hpp"
#include "util/tmp_file.hpp"

namespace content {
namespace {

namespace fs = std::filesystem;

// A decimal unsigned 64-bit number; one leading "+" is accepted, nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

struct Seen {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
};

// Size and mtime of a regular file beneath the root; a file reached through a symbolic link counts as absent,
// so a linked folder inside the clone is never read.
std::optional<Seen> stat_regular(int root, const std::string& rel) {
    auto st = util::stat_beneath(root, rel);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return Seen{static_cast<std::uint64_t>(st->st_size),
                st->st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st->st_mtim.tv_sec) : 0};
}

// A folder counts as present when listing it yields at least one readable entry of any kind.
bool folder_has_entry(int root, const std::string& rel) {
    auto f = util::open_beneath(root, rel, O_RDONLY | O_DIRECTORY);
    if (!f) return false;
    DIR* d = ::fdopendir(f->fd);
    if (d == nullptr) return false;
    f->fd = -1;  // the listing owns it now
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        found = true;
        break;
    }
    ::closedir(d);
    return found;
}

}  // namespace

HashCache HashCache::load(const std::optional<fs::path>& file) {
    HashCache cache;
    cache.file_ = file;
    if (!file) return cache;
    auto text = util::read_bounded(*file, util::kHashCacheCap);
    if (!text || !*text || util::lossy_utf8(**text) != **text) return cache;
    std::string_view rest = **text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t a = line.find('|');
        if (a == std::string_view::npos) continue;
        std::size_t b = line.find('|', a + 1);
        if (b == std::string_view::npos) continue;
        std::size_t c = line.find('|', b + 1);
        if (c == std::string_view::npos) continue;
        auto size = parse_u64(line.substr(0, a));
        auto mtime = parse_u64(line.substr(a + 1, b - a - 1));
        if (!size || !mtime) continue;
        cache.entries_[std::string(line.substr(c + 1))] =
            Entry{*size, *mtime, std::string(line.substr(b + 1, c - b - 1))};
    }
    return cache;
}

std::string HashCache::line_of(const std::string& rel, const Entry& e) {
    return std::to_string(e.size) + '|' + std::to_string(e.mtime) + '|' + e.sha + '|' + rel + '\n';
}

void HashCache::save() const {
    if (!dirty_ || !file_) return;
    std::string text;
    for (const auto& [rel, e] : entries_) text += line_of(rel, e);
    (void)util::atomic_write(*file_, text);
}

void HashCache::forget(const std::string& rel) {
    if (entries_.erase(rel) > 0) dirty_ = true;
}

std::optional<std::string> HashCache::sha_of(const fs::path& folder, const std::string& rel, bool full) {
    return sha_of_many(folder, {rel}, full).front();
}

std::vector<std::optional<std::string>> HashCache::sha_of_many(const fs::path& folder,
                                                               const std::vector<std::string>& rels, bool full) {
    std::vector<std::optional<std::string>> out(rels.size());
    auto root = util::open_root(folder);
    if (!root) return out;
    std::vector<std::size_t> misses;
    for (std::size_t i = 0; i < rels.size(); ++i) {
        auto seen = stat_regular(root->fd, rels[i]);
        if (!seen) continue;
        if (!full) {
            auto it = entries_.find(rels[i]);
            if (it != entries_.end() && it->second.size == seen->size && it->second.mtime == seen->mtime) {
                out[i] = it->second.sha;
                continue;
            }
        }
        misses.push_back(i);
    }
    std::vector<util::Result<util::FileDigest>> digests(misses.size(), util::fail(""));
    parallel_for(misses.size(), [&](std::size_t k) {
        // O_NONBLOCK: a FIFO planted under a game file's name must not hang the run.
        auto f = util::open_beneath(root->fd, rels[misses[k]], O_RDONLY | O_NONBLOCK);
        digests[k] = f ? util::digest_fd(std::move(*f)) : util::fail(f.error());
    });
    for (std::size_t k = 0; k < misses.size(); ++k) {
        if (!digests[k]) continue;
        const util::FileDigest& d = *digests[k];
        entries_[rels[misses[k]]] = Entry{d.size, d.mtime, d.sha};
        dirty_ = true;
        out[misses[k]] = d.sha;
    }
    return out;
}

VerifyReport verify_install_core(const fs::path& game_dir, const std::vector<ManifestFile>& provided,
                                 const std::vector<RequiredFile>& required,
                                 const std::vector<std::string>& required_dirs, HashCache& cache, bool full) {
    VerifyReport r;
    r.ok = true;
    // Every file of both lists is digested in one parallel batch; the lists are then judged in order.
    std::vector<const ManifestFile*> prov;
    std::vector<const RequiredFile*> req;
    std::vector<std::string> rels;
    for (const ManifestFile& f : provided) {
        if (!usable_path(f.path)) continue;
        prov.push_back(&f);
        rels.push_back(f.path);
    }
    for (const RequiredFile& f : required) {
        if (!usable_path(f.path)) continue;
        req.push_back(&f);
        rels.push_back(f.path);
    }
    std::vector<std::optional<std::string>> shas = cache.sha_of_many(game_dir, rels, full);
    auto root = util::open_root(game_dir);
    std::size_t k = 0;
    for (const ManifestFile* f : prov) {
        ++r.checked;
        const auto& sha = shas[k++];
        if (!sha || *sha != f->sha256) r.provided_bad.push_back(f->path);
    }
    for (const RequiredFile* f : req) {
        ++r.checked;
        const auto& sha = shas[k++];
        if (!sha) {
            r.required_missing.push_back(f->path);
            continue;
        }
        bool corrupt = false;
        if (f->size) {
            auto now = root ? stat_regular(root->fd, f->path) : std::nullopt;
            corrupt = !now || now->size != *f->size;
        }
        if (f->sha256 && *f->sha256 != *sha) corrupt = true;
        if (corrupt) r.required_corrupt.push_back(f->path);
    }
    for (const std::string& d : required_dirs) {
        if (!usable_path(d)) continue;
        ++r.checked;
        if (!root || !folder_has_entry(root->fd, d)) r.dirs_missing.push_back(d);
    }
    r.ok = r.provided_bad.empty() && r.required_missing.empty() && r.required_corrupt.empty() && r.dirs_missing.empty();
    return r;
}

void write_verify_report_at(const std::optional<fs::path>& file, const VerifyReport& report) {
    if (!file) return;
    util::OJson j = report;
    (void)util::atomic_write(*file, util::dump_pretty(j));
}

}  // namespace content

// ---- The command ------------------------------------------------------------------------------------------

#include "content/served.hpp"
#include "content/sync.hpp"
#include "util/game_dirs.hpp"

namespace content {
namespace {

std::string verify_log_line(const VerifyReport& r, bool full) {
    return std::string("verify: ") + (r.ok ? "ok" : "GAPS") + " checked=" + std::to_string(r.checked) +
           " provided_bad=" + util::debug_list(r.provided_bad) +
           " required_missing=" + util::debug_list(r.required_missing) +
           " required_corrupt=" + util::debug_list(r.required_corrupt) +
           " dirs_missing=" + util::debug_list(r.dirs_missing) + " repaired=" + util::debug_list(r.repaired) +
           " full=" + (full ? "true" : "false");
}

// Without the server, what the clone lacks is judged by what it served before: a hook library absent, or a file of
// the list it sent last missing or changed. With no list kept (an older launcher's data, or an unreadable one), the
// hook libraries alone tell.
bool lacks_kept_served_files(const fs::path& game_dir, HashCache& cache, bool full) {
    auto root = util::open_root(game_dir);
    if (!root) return true;
    for (std::string_view hook : kHookLibraries) {
        if (!stat_regular(root->fd, std::string(hook))) return true;
    }
    auto kept = kept_served_files();
    if (!kept) return false;
    std::vector<const ManifestFile*> usable;
    std::vector<std::string> rels;
    for (const ManifestFile& f : *kept) {
        if (!usable_path(f.path)) continue;
        usable.push_back(&f);
        rels.push_back(f.path);
    }
    std::vector<std::optional<std::string>> shas = cache.sha_of_many(game_dir, rels, full);
    for (std::size_t i = 0; i < usable.size(); ++i) {
        if (!shas[i] || *shas[i] != usable[i]->sha256) return true;
    }
    return false;
}

}  // namespace

VerifyReport verify_install_cmd(const std::string& raw_host, bool full, const WindowedRebuild& rebuild) {
    auto game_dir = install::resolve_game_dir();
    if (!game_dir) {
        VerifyReport r;
        r.error = std::string(kGameFolderNotFound);
        return r;
    }
    // The player may be waiting on this run to start a match: whatever the server does, its requests end in time.
    const Deadline deadline = std::chrono::steady_clock::now() + kVerifyServerTime;
    const std::string host = util::http::normalize_host(raw_host);
    std::optional<Manifest> manifest;
    if (!host.empty()) {
        util::http::Client client(client_options(ClientUse::Verify));
        if (auto fetched = fetch_manifest(client, host, deadline)) {
            manifest = std::move(fetched->manifest);
            keep_served_files(manifest->files);
        }
    }
    auto [required, required_dirs] = required_lists(manifest);
    static const std::vector<ManifestFile> no_files;
    const std::vector<ManifestFile>& provided = manifest ? manifest->files : no_files;
    // Files the lists name are the game's, however their names look; only what they leave out may be a leftover.
    std::set<std::string> listed;
    for (const ManifestFile& f : provided) {
        if (util::safe_rel(f.path)) listed.insert(f.path);
    }
    for (const RequiredFile& f : required) {
        if (util::safe_rel(f.path)) listed.insert(f.path);
    }
    if (std::uint32_t swept = util::sweep_orphan_tmps(*game_dir, listed); swept > 0) {
        util::log_line("verify: swept " + std::to_string(swept) + " orphan tmp file(s) from an interrupted update");
    }

    auto home = util::app_home();
    HashCache cache = HashCache::load(home ? std::optional(*home / kVerifyStateName) : std::nullopt);
    VerifyReport report = verify_install_core(*game_dir, provided, required, required_dirs, cache, full);
    bool fetch_failed = !host.empty() && !manifest;
    if (!host.empty() && !report.provided_bad.empty()) {
        SyncOut healed = run_sync(host, {}, rebuild, deadline);
        for (const std::string& p : healed.updated) cache.forget(p);
        for (const std::string& p : healed.failed) cache.forget(p);
        report = verify_install_core(*game_dir, provided, required, required_dirs, cache, full);
        report.repaired = healed.updated;
        // A sync that lost the server before its manifest fails without a list of files.
        fetch_failed = !healed.failed.empty() || !healed.ok;
    }
    report.fetch_failed = fetch_failed;
    if (manifest) {
        report.served_missing = !report.provided_bad.empty();
    } else if (fetch_failed) {
        report.served_missing = lacks_kept_served_files(*game_dir, cache, full);
    }
    cache.save();
    util::log_line(verify_log_line(report, full));
    write_verify_report_at(home ? std::optional(*home / kVerifyReportName) : std::nullopt, report);
    return report;
}

}  // namespace content
