// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "game_config/game_config.hpp"

namespace game_config {
util::Status save_loading_image_cmd(std::string /*data*/) { throw std::runtime_error("not built"); }
}  // namespace game_config
