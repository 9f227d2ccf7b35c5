// JSON forms of the content records, fields in declaration order.
#include "content/content.hpp"

namespace content {

using util::opt;

// Turns the results of the content commands into JSON objects, resetting j first and then writing
// the keys in order. Each field gets its key on success and failure alike.
void to_json(util::OJson& j, const SyncOut& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    j["checked"] = r.checked;
    j["updated"] = r.updated;
    j["failed"] = r.failed;
    j["error"] = opt(r.error);
}

void to_json(util::OJson& j, const UpdateCheck& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    j["launcher_version"] = opt(r.launcher_version);
    j["content_files"] = r.content_files;
    j["content_bytes"] = r.content_bytes;
    j["error"] = opt(r.error);
}

void to_json(util::OJson& j, const VerifyReport& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    j["checked"] = r.checked;
    j["provided_bad"] = r.provided_bad;
    j["required_missing"] = r.required_missing;
    j["required_corrupt"] = r.required_corrupt;
    j["dirs_missing"] = r.dirs_missing;
    j["repaired"] = r.repaired;
    j["error"] = opt(r.error);
    j["fetch_failed"] = r.fetch_failed;
    j["served_missing"] = r.served_missing;
}

void to_json(util::OJson& j, const RepairOut& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    // Not purely paths: a copied folder appears as text such as "name/ (3 files)".
    j["copied"] = r.copied;
    // Folders carry a trailing "/" here, which sets them apart from files.
    j["still_broken"] = r.still_broken;
    // Can be set while ok is true: repair_required_cmd reports an absent original install even
    // when nothing is left broken.
    j["error"] = opt(r.error);
}

}  // namespace content
