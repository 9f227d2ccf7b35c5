// Install commands: the clone import, local-state reset and uninstall.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/app_handle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace install {

// Result records of the clone and uninstall commands, each with a JSON form, declared beside the
// command bodies that fill them. `ok` starts out false, so a body that stops early has only
// `error` to set.
struct CloneOut {
    bool ok = false;
    std::optional<std::string> dir;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const CloneOut& r);

struct UninstallOut {
    bool ok = false;
    std::optional<std::string> path;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const UninstallOut& r);

// Command bodies.
CloneOut prepare_clone_cmd(util::AppHandle& handle);
util::Result<std::vector<std::string>> reset_local_state_cmd();
UninstallOut uninstall_game_data_cmd();

}  // namespace install
