// The last served list in the data folder: written by every run that read a manifest, read by a verification
// that could not.
#include "content/served.hpp"

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/regular_file.hpp"
#include "util/tmp_file.hpp"

namespace content {
namespace {

std::string served_text(const std::vector<ManifestFile>& files) {
    util::OJson list = util::OJson::array();
    for (const ManifestFile& f : files) {
        util::OJson item = util::OJson::object();
        item["path"] = f.path;
        item["sha256"] = f.sha256;
        item["size"] = f.size;
        list.push_back(std::move(item));
    }
    util::OJson doc = util::OJson::object();
    doc["files"] = std::move(list);
    return util::dump(doc);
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
    std::string text = served_text(files);
    if (kept_text(file) == text) return;
    (void)util::atomic_write(file, text);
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
