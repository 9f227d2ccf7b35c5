// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "install/install.hpp"

namespace install {
CloneOut prepare_clone_cmd(app::Handle& /*handle*/) { throw std::runtime_error("not built"); }
util::Result<std::vector<std::string>> reset_local_state_cmd() { throw std::runtime_error("not built"); }
UninstallOut uninstall_game_data_cmd() { throw std::runtime_error("not built"); }
}  // namespace install
