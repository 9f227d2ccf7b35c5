// Self-update through the distribution's package manager.
#pragma once

#include <optional>
#include <string>

#include "app/handle.hpp"
#include "util/json.hpp"

namespace update {

struct SelfUpdateCheck {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> via;
};
void to_json(util::OJson& j, const SelfUpdateCheck& r);

struct SelfUpdateOut {
    bool updated = false;
    std::optional<std::string> version;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const SelfUpdateOut& r);

inline constexpr const char* kUpdateTaskFailed = "update task failed";

SelfUpdateCheck check_self_update_cmd(app::Handle& handle);
SelfUpdateOut self_update_cmd(app::Handle& handle);

}  // namespace update
