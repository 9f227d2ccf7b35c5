// The last served list in the data folder: written by every run that read a manifest, read by a verification
// that could not.
#include "content/served.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/regular_file.hpp"
#include "util/tmp_file.hpp"

namespace content {
namespace {

// The kept document, written as the manifest's writer writes it, handed to `put` in pieces of about kPiece
// bytes: a list of 100 000 entries is never held whole, neither as a tree nor as one text.
constexpr std::size_t kPiece = 64 << 10;

bool served_pieces(const std::vector<ManifestFile>& files, const std::function<bool(std::string_view)>& put) {
    std::string piece = R"({"files":[)";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ManifestFile& f = files[i];
        if (i != 0) piece += ',';
        piece += R"({"path":)";
        piece += util::dump(util::Json(f.path));
        piece += R"(,"sha256":)";
        piece += util::dump(util::Json(f.sha256));
        piece += R"(,"size":)";
        piece += std::to_string(f.size);
        piece += '}';
        if (piece.size() >= kPiece) {
            if (!put(piece)) return false;
            piece.clear();
        }
    }
    piece += "]}";
    return put(piece);
}

// Whether the kept file holds exactly the document of `files`, read piece by piece beside it; only a regular
// file is read, without following a link or waiting on a FIFO.
bool kept_holds(const std::filesystem::path& file, const std::vector<ManifestFile>& files) {
    util::Fd f(util::open_regular(file, O_RDONLY));
    if (f.fd < 0) return false;
    std::string got;
    const bool same = served_pieces(files, [&](std::string_view piece) {
        got.resize(piece.size());
        std::size_t at = 0;
        while (at < piece.size()) {
            const ssize_t n = ::read(f.fd, got.data() + at, piece.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return got == piece;
    });
    char past = 0;
    return same && ::read(f.fd, &past, 1) == 0;
}

// The kept document's text; the player may have put anything under its name, so only a regular file within the
// manifest's own cap is read, without following a link or waiting on a FIFO.
std::optional<std::string> kept_text(const std::filesystem::path& file) {
    auto text = util::read_regular_tail(file, kMaxManifestBytes + 1);
    if (!text || text->size() > kMaxManifestBytes) return std::nullopt;
    return std::move(*text);
}

}  // namespace

void keep_served_files(const std::vector<ManifestFile>& files) {
    auto home = util::app_home();
    if (!home) return;
    const std::filesystem::path file = *home / kServedFilesName;
    if (kept_holds(file, files)) return;
    const std::string tmp = file.filename().native() + std::string(util::kAtomicTmp);
    (void)util::write_via_tmp(file, tmp, util::TmpWrite{.mode = 0666, .flush = true, .retry_read_only = true},
                              [&files](int fd) {
                                  util::Status st = util::ok();
                                  served_pieces(files, [&](std::string_view piece) {
                                      st = util::write_all(fd, piece);
                                      return static_cast<bool>(st);
                                  });
                                  return st;
                              });
}

std::optional<std::vector<ManifestFile>> kept_served_files() {
    auto home = util::app_home();
    if (!home) return std::nullopt;
    auto text = kept_text(*home / kServedFilesName);
    if (!text) return std::nullopt;
    auto m = parse_manifest(*text);
    if (!m) return std::nullopt;
    return std::move(m->files);
}

}  // namespace content
