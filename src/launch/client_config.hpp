// The gateway's client configuration, read for the close delay.
#pragma once

#include <string>

#include "util/json.hpp"

namespace launch {

// GET /launcher/client-config through the gateway request helper; a failure object when it can't be asked.
util::Json fetch_client_config(const std::string& host);

}  // namespace launch
