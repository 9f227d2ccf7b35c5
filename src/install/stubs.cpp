// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "install/install.hpp"

namespace install {
CloneOut prepare_clone_cmd(app::Handle& /*handle*/) { throw std::runtime_error("not built"); }
}  // namespace install
