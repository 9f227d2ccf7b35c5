// The strict reader of required-file lists, the built-in document and the rule that picks the lists to check.
#include "content/required.hpp"

#include <utility>

#include "util/data.hpp"
#include "util/fs.hpp"
#include "util/json_parse.hpp"
#include "util/json_read.hpp"

namespace content {

namespace {

constexpr std::string_view kUnparseableLog = "bundled required manifest UNPARSEABLE: ";

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

util::Result<std::optional<std::string>> read_opt_text(const util::Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return util::fail(util::invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

util::Result<std::optional<std::uint64_t>> read_opt_u64(const util::Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return std::optional<std::uint64_t>();
    if (it->is_number_unsigned()) return std::optional<std::uint64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return util::fail(util::invalid_value(*it, "u64"));
    return util::fail(util::invalid_type(*it, "u64"));
}

}  // namespace

void to_json(util::OJson& j, const RequiredFile& r) {
    j = util::OJson::object();
    j["path"] = r.path;
    j["sha256"] = r.sha256 ? util::OJson(*r.sha256) : util::OJson(nullptr);
    j["size"] = r.size ? util::OJson(*r.size) : util::OJson(nullptr);
}

bool operator==(const RequiredFile& a, const RequiredFile& b) {
    return a.path == b.path && a.sha256 == b.sha256 && a.size == b.size;
}

util::Result<util::Json> parse_json_strict(std::string_view text) {
    return util::parse_json(text, util::JsonRules{.unique_keys = true, .max_depth = std::nullopt});
}

util::Result<RequiredFile> read_required_file(const util::Json& v) {
    if (!v.is_object()) return util::fail(util::invalid_type(v, "struct RequiredFile"));
    RequiredFile out;
    auto path = v.find("path");
    if (path == v.end()) return util::fail(missing_field("path"));
    if (!path->is_string()) return util::fail(util::invalid_type(*path, "a string"));
    out.path = path->get<std::string>();
    auto sha = read_opt_text(v, "sha256");
    if (!sha) return util::fail(sha.error());
    out.sha256 = std::move(*sha);
    auto size = read_opt_u64(v, "size");
    if (!size) return util::fail(size.error());
    out.size = *size;
    return out;
}

util::Result<std::vector<RequiredFile>> read_required_files(const util::Json& v) {
    if (!v.is_array()) return util::fail(util::invalid_type(v, "a sequence"));
    std::vector<RequiredFile> out;
    out.reserve(v.size());
    for (const util::Json& item : v) {
        auto entry = read_required_file(item);
        if (!entry) return util::fail(entry.error());
        out.push_back(std::move(*entry));
    }
    return out;
}

util::Result<std::vector<std::string>> read_text_list(const util::Json& v) {
    if (!v.is_array()) return util::fail(util::invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const util::Json& item : v) {
        if (!item.is_string()) return util::fail(util::invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

util::Result<BundledDoc> parse_bundled_doc(std::string_view text) {
    auto json = parse_json_strict(text);
    if (!json) return util::fail(json.error());
    if (!json->is_object()) return util::fail(util::invalid_type(*json, "struct Doc"));
    BundledDoc doc;
    auto required = json->find("required");
    if (required == json->end()) return util::fail(missing_field("required"));
    auto files = read_required_files(*required);
    if (!files) return util::fail(files.error());
    doc.required = std::move(*files);
    if (auto dirs_it = json->find("required_dirs"); dirs_it != json->end()) {
        auto dirs = read_text_list(*dirs_it);
        if (!dirs) return util::fail(dirs.error());
        doc.required_dirs = std::move(*dirs);
    }
    return doc;
}

RequiredLists bundled_required() {
    auto text = util::builtin_data(kBundledRequiredName);
    return bundled_required_from(text ? *text : std::string_view());
}

RequiredLists bundled_required_from(std::string_view text) {
    auto doc = text.size() > kMaxBundledRequiredBytes
                   ? util::Result<BundledDoc>(util::fail("the document is longer than " +
                                                         std::to_string(kMaxBundledRequiredBytes) + " bytes"))
                   : parse_bundled_doc(text);
    if (!doc) {
        util::log_line(std::string(kUnparseableLog) + doc.error());
        return {};
    }
    return {std::move(doc->required), std::move(doc->required_dirs)};
}

RequiredLists required_lists(const RequiredLists* served) {
    if (served != nullptr && !served->files.empty()) return *served;
    return bundled_required();
}

}  // namespace content
