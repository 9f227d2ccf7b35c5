// JSON forms of the install records, fields in declaration order.
#include "install/install.hpp"

namespace install {

using util::opt;

void to_json(util::OJson& j, const CloneOut& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    j["dir"] = opt(r.dir);
    j["error"] = opt(r.error);
}

void to_json(util::OJson& j, const UninstallOut& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    j["path"] = opt(r.path);
    j["error"] = opt(r.error);
}

}  // namespace install
