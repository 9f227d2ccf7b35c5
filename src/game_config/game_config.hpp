// Game configuration: Config.ini, the preferences file, the hook files, the loading image and texture sets.
#pragma once

#include <string>

#include "game_config/config_files.hpp"
#include "game_config/hook_files.hpp"
#include "game_config/loading_image.hpp"
#include "game_config/settings.hpp"
#include "game_config/textures.hpp"
#include "util/result.hpp"

namespace game_config {

// The page's loading picture, a base64 PNG, into BuildingBlocks/zz_loading.bmp. Main thread.
util::Status save_loading_image_cmd(const std::string& data);

}  // namespace game_config
