// Bodies not built yet: each answers its command's job-failure value.
#include <stdexcept>

#include "gw/gw.hpp"

namespace gw {
StatusOut status_cmd(std::string /*host*/) { throw std::runtime_error("not built"); }
LoginOut gw_login_cmd(std::string /*host*/, std::string /*username*/, std::string /*password*/) {
    throw std::runtime_error("not built");
}
TicketOut gw_ticket_cmd(std::string /*host*/, std::string /*username*/, std::string /*password*/) {
    throw std::runtime_error("not built");
}
void os_notify_cmd(app::Handle& handle, std::string title, std::string body) { handle.notify(title, body); }
}  // namespace gw
