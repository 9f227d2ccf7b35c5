// The session token in the desktop's secret store (libsecret), asynchronous and bounded in time.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace host {

// A store that does not answer within this time counts as "no secret store".
inline constexpr unsigned kSecretTimeoutMs = 3000;

// Each callback runs exactly once, on the main thread. Main thread only.
void token_lookup(std::function<void(std::optional<std::string>)> done);
void token_store(const std::string& token, std::function<void(util::Status)> done);
void token_clear(std::function<void(util::Status)> done);

}  // namespace host
