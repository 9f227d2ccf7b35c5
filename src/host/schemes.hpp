// The app scheme serving the compiled-in page and the texture scheme serving the allowed folder.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>

namespace host {

// Registers both schemes on the context, marks them secure and CORS-enabled. Main thread only.
// `texture_root` is the one folder the texture scheme may serve from; none serves nothing.
void register_schemes(WebKitWebContext* context, std::optional<std::filesystem::path> texture_root);

}  // namespace host
