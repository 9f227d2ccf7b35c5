// Game configuration commands.
#pragma once

#include <string>

#include "util/result.hpp"

namespace game_config {

// The page's loading picture, a base64 PNG, into BuildingBlocks/zz_loading.bmp.
util::Status save_loading_image_cmd(std::string data);

}  // namespace game_config
