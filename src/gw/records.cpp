// JSON forms of the gateway records, fields in declaration order.
#include "gw/gw.hpp"

namespace gw {

using util::opt;

// Turns the login, ticket and status results into JSON; each overload first replaces j with an
// empty object, so whatever it held is gone, then sets the members in the order of its lines.
void to_json(util::OJson& j, const LoginOut& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    j["screen_name"] = r.screen_name;
    j["error"] = opt(r.error);
}

void to_json(util::OJson& j, const TicketOut& r) {
    j = util::OJson::object();
    j["ok"] = r.ok;
    j["ticket"] = r.ticket;
    j["error"] = opt(r.error);
}

void to_json(util::OJson& j, const StatusOut& r) {
    j = util::OJson::object();
    j["reachable"] = r.reachable;
    j["gateway"] = r.gateway;
    j["database"] = r.database;
    j["game_server"] = r.game_server;
    j["players"] = r.players;
}

}  // namespace gw
