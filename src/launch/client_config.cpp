// Client configuration through the gateway request helper.
#include "launch/client_config.hpp"

namespace launch {

// Until the gateway request helper is in place the close delay keeps its default.
util::Json fetch_client_config(const std::string& /*host*/) {
    return util::Json{{"error", "Couldn't reach the server."}, {"ok", false}};
}

}  // namespace launch
