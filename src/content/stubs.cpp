// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "content/content.hpp"

namespace content {
SyncOut sync_cmd(app::Handle& /*handle*/, std::string /*host*/) { throw std::runtime_error("not built"); }
UpdateCheck check_updates_cmd(std::string /*host*/) { throw std::runtime_error("not built"); }
VerifyReport verify_install_cmd(std::string /*host*/, bool /*full*/) { throw std::runtime_error("not built"); }
RepairOut repair_required_cmd() { throw std::runtime_error("not built"); }
}  // namespace content

namespace content {
SyncOut run_sync_console(const std::string& /*host*/) {
    SyncOut out;
    out.error = "synchronisation is not available in this build";
    return out;
}
}  // namespace content
