// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "app/app.hpp"

namespace app {
std::optional<std::string> locate(Handle& /*handle*/) { throw std::runtime_error("not built"); }
void restart(Handle& handle) { handle.restart(); }
util::Status open_url(Handle& /*handle*/, std::string /*url*/) { throw std::runtime_error("not built"); }
MenuInit menu_init() { throw std::runtime_error("not built"); }
}  // namespace app
