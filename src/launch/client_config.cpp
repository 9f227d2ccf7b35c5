// Client configuration through the gateway request helper.
#include "launch/client_config.hpp"

#include "gw/request.hpp"

namespace launch {

util::Json fetch_client_config(const std::string& host) {
    return gw::gw_json(host, "GET", "/launcher/client-config", std::nullopt, util::Json::object());
}

}  // namespace launch
