// Diagnostics export: the launcher's logs and state into a stored ZIP, secrets redacted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/handle.hpp"
#include "util/json.hpp"

namespace diag {

struct DiagOut {
    bool ok = false;
    std::optional<std::string> path;
    std::uint32_t files = 0;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const DiagOut& r);

DiagOut export_diagnostics_cmd(app::Handle& handle);

}  // namespace diag
