// Bodies not built yet: each answers its command's job-failure value.
#include "gw/gw.hpp"

namespace gw {
void os_notify_cmd(app::Handle& handle, std::string title, std::string body) { handle.notify(title, body); }
}  // namespace gw
