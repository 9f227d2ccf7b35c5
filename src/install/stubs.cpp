// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "install/install.hpp"

namespace install {
CloneOut prepare_clone_cmd(app::Handle& /*handle*/) { throw std::runtime_error("not built"); }
util::Result<std::vector<std::string>> reset_local_state_cmd() { throw std::runtime_error("not built"); }
UninstallOut uninstall_game_data_cmd() { throw std::runtime_error("not built"); }
}  // namespace install

#include "install/folders.hpp"
#include "util/fs.hpp"

namespace install {
// Minimal lookups until the game-folder search lands: the clone only.
std::optional<std::filesystem::path> resolve_game_dir() {
    auto home = util::app_home();
    if (!home) return std::nullopt;
    auto clone = *home / "game";
    if (util::is_game_dir(clone)) return clone;
    return std::nullopt;
}
std::optional<std::filesystem::path> resolve_original_dir() { return std::nullopt; }
void remember_game_dir(const std::filesystem::path& /*dir*/) {}
}  // namespace install
