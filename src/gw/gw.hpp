// Gateway client: sign-in, tickets, the status probe, notifications and the pass-through endpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/app_handle.hpp"
#include "util/json.hpp"

namespace gw {

struct LoginOut {
    bool ok = false;
    std::string screen_name;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const LoginOut& r);

struct TicketOut {
    bool ok = false;
    std::string ticket;
    std::optional<std::string> error;
};
void to_json(util::OJson& j, const TicketOut& r);

struct StatusOut {
    bool reachable = false;
    bool gateway = false;
    bool database = false;
    bool game_server = false;
    std::uint32_t players = 0;
};
void to_json(util::OJson& j, const StatusOut& r);

StatusOut status_cmd(const std::string& host);
LoginOut gw_login_cmd(const std::string& host, const std::string& username, const std::string& password);
TicketOut gw_ticket_cmd(const std::string& host, const std::string& username, const std::string& password);
void os_notify_cmd(util::AppHandle& handle, const std::string& title, const std::string& body);

// The kind of value a pass-through argument takes; the command table gives each kind its reader.
enum class ArgKind { Text, Flag, Number, Count, OptText, Value };

struct EndpointArg {
    std::string_view key;
    ArgKind kind;
};

// What a pass-through command answers when its job ends without a result.
enum class FailureAnswer {
    NotOk,          // {"ok":false}
    InternalError,  // {"error":"internal error","ok":false}
};

// A pass-through command: its arguments in order, and the call that turns their values into a request.
struct Endpoint {
    std::string_view name;
    std::vector<EndpointArg> args;
    // Gets the argument values in the order of `args`; answers the gateway's reply or a failure object.
    std::function<util::Json(const std::vector<util::Json>& values)> call;
    // The answer when the job ends without a result.
    FailureAnswer on_failure = FailureAnswer::NotOk;
    // The request carries a token or a password: over https only, unless the host is loopback.
    bool secret = false;
};

const std::vector<Endpoint>& endpoints();

}  // namespace gw
