// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "launch/launch.hpp"

namespace launch {
std::atomic<bool> PLAY_IN_FLIGHT{false};

// Members in ascending key order: the page reads it as a plain object.
void to_json(util::OJson& j, const PlayOut& r) {
    j = util::OJson::object();
    j["authfail"] = r.authfail;
    j["waited"] = r.waited;
}

util::Result<PlayOut> play_cmd(app::Handle& /*handle*/, game_config::Settings /*settings*/, bool /*windowed*/,
                               std::optional<std::string> /*username*/, std::optional<std::string> /*ticket*/,
                               std::optional<std::string> /*element*/, std::optional<std::string> /*party*/) {
    throw std::runtime_error("not built");
}
}  // namespace launch
