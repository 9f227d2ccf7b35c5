// JSON forms of the self-update records, fields in declaration order.
#include "update/update.hpp"

namespace update {

using util::opt;

void to_json(util::OJson& j, const SelfUpdateCheck& r) {
    j = util::OJson::object();
    j["available"] = r.available;
    j["version"] = opt(r.version);
    j["via"] = opt(r.via);
}

void to_json(util::OJson& j, const SelfUpdateOut& r) {
    j = util::OJson::object();
    j["updated"] = r.updated;
    j["version"] = opt(r.version);
    j["error"] = opt(r.error);
}

}  // namespace update
