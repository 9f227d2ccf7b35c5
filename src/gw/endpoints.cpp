// The gateway's pass-through commands, one row each: name, arguments and the request they make.
#include <stdexcept>

#include "gw/gw.hpp"

namespace gw {
namespace {

using lib::ArgType;
constexpr ArgType T = ArgType::Text;
constexpr ArgType F = ArgType::Flag;
constexpr ArgType N = ArgType::Number;
constexpr ArgType C = ArgType::Count;
constexpr ArgType O = ArgType::OptText;
constexpr ArgType V = ArgType::Value;

util::Json not_built(const std::vector<util::Json>& /*values*/) { throw std::runtime_error("not built"); }

Endpoint row(std::string_view name, std::vector<lib::ArgSpec> args) { return Endpoint{name, std::move(args), not_built}; }

}  // namespace

const std::vector<Endpoint>& endpoints() {
    static const std::vector<Endpoint> table = [] {
        std::vector<Endpoint> t = {
            row("gw_ticket_session", {{"host", T}, {"token", T}}),
            row("session_login", {{"host", T}, {"username", T}, {"password", T}}),
            row("session_logout", {{"host", T}, {"token", T}}),
            row("session_logout_all", {{"host", T}, {"token", T}}),
            row("session_ping", {{"host", T}, {"token", T}, {"status", O}}),
            row("account_change_password", {{"host", T}, {"name", T}, {"current", T}, {"new", T}}),
            row("account_delete", {{"host", T}, {"name", T}, {"password", T}}),
            row("account_forgot", {{"host", T}, {"ident", T}}),
            row("friends_list", {{"host", T}, {"token", T}}),
            row("friends_recent", {{"host", T}, {"token", T}}),
            row("friend_request", {{"host", T}, {"token", T}, {"to", T}}),
            row("friend_cancel", {{"host", T}, {"token", T}, {"to", T}}),
            row("friend_respond", {{"host", T}, {"token", T}, {"from", T}, {"accept", F}}),
            row("friend_remove", {{"host", T}, {"token", T}, {"who", T}}),
            row("friend_block", {{"host", T}, {"token", T}, {"who", T}}),
            row("friend_unblock", {{"host", T}, {"token", T}, {"who", T}}),
            row("friend_favorite", {{"host", T}, {"token", T}, {"who", T}, {"on", F}}),
            row("friend_nickname", {{"host", T}, {"token", T}, {"who", T}, {"nickname", T}}),
            row("invite_send", {{"host", T}, {"token", T}, {"to", T}, {"room", T}, {"size", C}}),
            row("invite_cancel", {{"host", T}, {"token", T}, {"to", T}}),
            row("invite_respond", {{"host", T}, {"token", T}, {"from", T}, {"accept", F}}),
            row("invite_outgoing", {{"host", T}, {"token", T}}),
            row("party_create", {{"host", T}, {"token", T}, {"size", C}}),
            row("party_get", {{"host", T}, {"token", T}}),
            row("party_invite", {{"host", T}, {"token", T}, {"to", T}}),
            row("party_join", {{"host", T}, {"token", T}, {"party", T}}),
            row("party_kick", {{"host", T}, {"token", T}, {"who", T}}),
            row("party_leave", {{"host", T}, {"token", T}}),
            row("party_ready", {{"host", T}, {"token", T}, {"ready", F}}),
            row("party_start", {{"host", T}, {"token", T}}),
            row("ranked_queue", {{"host", T}, {"token", T}, {"mode", T}}),
            row("ranked_cancel", {{"host", T}, {"token", T}}),
            row("ranked_status", {{"host", T}, {"token", T}}),
            row("ranked_me", {{"host", T}, {"token", T}, {"mode", T}}),
            row("ranked_leaderboard", {{"host", T}, {"mode", T}}),
            row("leaderboard", {{"host", T}}),
            row("career", {{"host", T}, {"name", T}}),
            row("matches_recent", {{"host", T}, {"name", T}}),
            row("match_replay", {{"host", T}, {"uid", T}}),
            row("xp_rates", {{"host", T}}),
            row("characters_list", {{"host", T}, {"token", T}}),
            row("character_create", {{"host", T}, {"token", T}, {"nation", N}, {"name", T}}),
            row("character_delete", {{"host", T}, {"token", T}, {"nation", N}}),
            row("character_rename", {{"host", T}, {"token", T}, {"nation", N}, {"name", T}}),
            row("character_select", {{"host", T}, {"token", T}, {"nation", N}}),
            row("characters_attributes", {{"host", T}, {"token", T}, {"nation", N}, {"attributes", V}}),
            row("characters_skill_rank", {{"host", T}, {"token", T}, {"nation", N}, {"family", N}}),
            row("characters_skills", {{"host", T}, {"token", T}, {"nation", N}, {"keldingIds", T}}),
            row("kelding_families", {{"host", T}}),
        };
        for (auto& e : t) {
            if (e.name == "session_login") e.on_failure = lib::failure::gw_internal;
        }
        return t;
    }();
    return table;
}

}  // namespace gw
