// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "update/update.hpp"

namespace update {
SelfUpdateCheck check_self_update_cmd(app::Handle& /*handle*/) { throw std::runtime_error("not built"); }
SelfUpdateOut self_update_cmd(app::Handle& /*handle*/) { throw std::runtime_error("not built"); }
}  // namespace update
