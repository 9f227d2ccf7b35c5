// Required-file lists: the entry record, its strict reader, the built-in list and the choice of lists to check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace content {

// One file a playable game folder needs; a null digest or size accepts any content or size.
struct RequiredFile {
    std::string path;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
};
void to_json(util::OJson& j, const RequiredFile& r);
bool operator==(const RequiredFile& a, const RequiredFile& b);

// Required files and required folders, in list order.
struct RequiredLists {
    std::vector<RequiredFile> files;
    std::vector<std::string> dirs;
};

// Parses JSON text, refusing an object that names a member twice ("duplicate field `{}`").
util::Result<util::Json> parse_json_strict(std::string_view text);

// Readers shared by the built-in document and the served manifest. Messages follow the JSON reader's
// words: "missing field `path`", "invalid type: integer `5`, expected a string", ...
util::Result<RequiredFile> read_required_file(const util::Json& v);
util::Result<std::vector<RequiredFile>> read_required_files(const util::Json& v);
util::Result<std::vector<std::string>> read_text_list(const util::Json& v);

// The built-in document: "v" (not read), "required" (mandatory), "required_dirs" (optional).
// (A C++ namespace cannot share the name of `bundled_required`, hence the flat names.)
struct BundledDoc {
    std::vector<RequiredFile> required;
    std::vector<std::string> required_dirs;
};
util::Result<BundledDoc> parse_bundled_doc(std::string_view text);
// The name of the built-in document among the program's data files.
inline constexpr std::string_view kBundledRequiredName = "required.json";

// The longest built-in document read; the real one is a few KiB.
inline constexpr std::size_t kMaxBundledRequiredBytes = 16U << 20;

// The built-in lists, parsed anew on every call; a document that does not parse logs
// "bundled required manifest UNPARSEABLE: {}" and yields two empty lists.
RequiredLists bundled_required();
// The same for a given document text.
RequiredLists bundled_required_from(std::string_view text);

// The lists a verification checks: the served ones when a manifest was obtained and its "required"
// holds at least one entry (its folder list taken as it is), else the built-in ones. Never merged.
RequiredLists required_lists(const RequiredLists* served);

// The same for any manifest record with `required` and `required_dirs` members.
template <class Manifest>
RequiredLists required_lists(const std::optional<Manifest>& manifest) {
    if (!manifest) return required_lists(nullptr);
    RequiredLists served{manifest->required, manifest->required_dirs};
    return required_lists(&served);
}

}  // namespace content
