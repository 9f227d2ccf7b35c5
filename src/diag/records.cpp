// JSON form of the diagnostics record, fields in declaration order.
#include "diag/diag.hpp"

namespace diag {

void to_json(util::OJson& j, const DiagOut& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    j["path"] = r.path ? util::OJson(*r.path) : util::OJson(nullptr);
    j["files"] = r.files;
    j["error"] = r.error ? util::OJson(*r.error) : util::OJson(nullptr);
}

}  // namespace diag
