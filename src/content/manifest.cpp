// The strict reader of the content manifest.
#include "content/manifest.hpp"

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/json_parse.hpp"
#include "util/json_read.hpp"

namespace content {
namespace {

using util::Json;

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

util::Result<ManifestFile> read_manifest_file(const Json& v) {
    if (!v.is_object()) return util::fail(util::invalid_type(v, "struct ManifestFile"));
    ManifestFile f;
    for (auto [key, out] : {std::pair{"path", &f.path}, std::pair{"sha256", &f.sha256}}) {
        auto it = v.find(key);
        if (it == v.end()) return util::fail(missing_field(key));
        if (!it->is_string()) return util::fail(util::invalid_type(*it, "a string"));
        *out = it->get<std::string>();
    }
    if (auto it = v.find("size"); it != v.end()) {
        if (it->is_number_unsigned()) {
            f.size = it->get<std::uint64_t>();
        } else if (it->is_number_integer()) {
            return util::fail(util::invalid_value(*it, "u64"));
        } else {
            return util::fail(util::invalid_type(*it, "u64"));
        }
    }
    return f;
}

}  // namespace

bool usable_path(std::string_view rel) { return rel.find('\0') == std::string_view::npos && util::safe_rel(rel); }

util::Result<Manifest> parse_manifest(std::string_view text) {
    // A manifest of the whole game lists some 100 000 files: each entry is read into its record as soon as it is
    // complete, so the document's tree of the list is never held beside the records. The first bad entry is
    // answered only once the whole text has parsed, as a reader that judged the document first would.
    Manifest m;
    std::optional<std::string> bad_entry;
    const util::JsonStream files_list{"files", [&](Json&& item) {
                                          if (bad_entry) return;
                                          auto f = read_manifest_file(item);
                                          if (!f) {
                                              bad_entry = f.error();
                                              return;
                                          }
                                          m.files.push_back(std::move(*f));
                                      }};
    auto doc = util::parse_json(text, util::JsonRules{.unique_keys = true, .max_depth = std::nullopt}, files_list);
    if (!doc) return util::fail(doc.error());
    if (!doc->is_object()) return util::fail(util::invalid_type(*doc, "struct Manifest"));
    auto files = doc->find("files");
    if (files == doc->end()) return util::fail(missing_field("files"));
    if (!files->is_array()) return util::fail(util::invalid_type(*files, "a sequence"));
    if (bad_entry) return util::fail(std::move(*bad_entry));
    if (auto it = doc->find("required"); it != doc->end()) {
        auto required = read_required_files(*it);
        if (!required) return util::fail(required.error());
        m.required = std::move(*required);
    }
    if (auto it = doc->find("required_dirs"); it != doc->end()) {
        auto dirs = read_text_list(*it);
        if (!dirs) return util::fail(dirs.error());
        m.required_dirs = std::move(*dirs);
    }
    return m;
}

}  // namespace content
