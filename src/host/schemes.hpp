// The app scheme serving the compiled-in page and the texture scheme serving the allowed folder.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>

#include "host/rules.hpp"

namespace host {

// Registers both schemes on the context, marks them secure and CORS-enabled. Main thread only.
// `textures` is what the texture scheme may serve; none serves nothing.
void register_schemes(WebKitWebContext* context, std::optional<TextureScope> textures);

}  // namespace host
