// The command table: every command the page may invoke, one row each.
#include <stdexcept>

#include "app/app.hpp"
#include "app/content_commands.hpp"
#include "content/content.hpp"
#include "diag/diag.hpp"
#include "game_config/game_config.hpp"
#include "gw/gw.hpp"
#include "install/install.hpp"
#include "launch/launch.hpp"
#include "lib/registry.hpp"
#include "update/update.hpp"

namespace lib {
namespace {

// Builds the table that dispatch searches. Hand-written rows come from command(), which picks the
// argument readers from the body's parameter types; gateway rows are generated by endpoint_row
// from the endpoint data. Both end up as the same Command, whose bind step reads the arguments and
// returns a body to run later. The table is built on the first call of commands() and is const
// from then on.
constexpr Run kSync = Run::Sync;
constexpr Run kAsync = Run::Async;
constexpr Run kInOrder = Run::InOrder;

// Answers a record whose `error` is the fixed kUpdateTaskFailed; the failure's own description is
// dropped.
Answer self_update_failed(const std::string& /*what*/) {
    update::SelfUpdateOut out;
    out.error = update::kUpdateTaskFailed;
    return detail::to_answer(out);
}

// The reader the table uses for each kind of gateway argument.
ArgType arg_type_of(gw::ArgKind kind) {
    switch (kind) {
        case gw::ArgKind::Text:
            return ArgType::Text;
        case gw::ArgKind::Flag:
            return ArgType::Flag;
        case gw::ArgKind::Number:
            return ArgType::Number;
        case gw::ArgKind::Count:
            return ArgType::Count;
        case gw::ArgKind::OptText:
            return ArgType::OptText;
        case gw::ArgKind::Value:
            return ArgType::Value;
    }
    // Reached only by a kind without a case above. The throw happens while the table is being
    // built, so it leaves commands() with the static still uninitialised, and the next call builds
    // again.
    throw std::logic_error("unknown gateway argument kind");
}

OnFailure failure_of(gw::FailureAnswer answer) {
    switch (answer) {
        case gw::FailureAnswer::NotOk:
            return failure::gw_false;
        case gw::FailureAnswer::InternalError:
            return failure::gw_internal;
    }
    throw std::logic_error("unknown gateway failure answer");
}

// A gateway pass-through row from the endpoint table of `gw`.
Command endpoint_row(const gw::Endpoint& e) {
    Command c;
    c.name = e.name;
    c.run = kAsync;
    for (const gw::EndpointArg& arg : e.args) c.args.push_back(ArgSpec{arg.key, arg_type_of(arg.kind)});
    c.on_failure = failure_of(e.on_failure);
    // The endpoint is captured by reference, so the rows of gw::endpoints() must stay in place as
    // long as the table does. The specs are copied because `c` is local to this function.
    c.bind = [&e, specs = c.args](const util::Json& args,
                                  util::AppHandle& /*handle*/) -> util::Result<std::function<Answer()>> {
        std::vector<util::Json> values;
        values.reserve(specs.size());
        for (const ArgSpec& arg : specs) {
            // Stops at the first argument that doesn't read, so the call is refused before a job
            // exists. Values keep the order of the endpoint's args, with null in the place of an
            // absent OptText, so positions still line up for e.call.
            auto v = read_arg(args, e.name, arg);
            if (!v) return util::fail(v.error());
            values.push_back(std::move(*v));
        }
        return std::function<Answer()>([&e, values = std::move(values)]() {
            // A call that returns gives a resolved answer whatever it holds; only an exception
            // leads to the row's on_failure.
            return Answer{true, util::dump(e.call(values))};
        });
    };
    return c;
}

std::vector<Command> build() {
    // Names and keys are held as string_view, so they must be literals or other text that outlives
    // the table.
    std::vector<Command> t = {
        // Application
        command("load", kSync, &app::load),
        command("menu_init", kSync, &app::menu_init),
        command("save", kSync, &app::save, "settings"),
        command("open_url", kSync, &app::open_url, "url"),
        command("restart", kSync, &app::restart),
        on_failure(command("locate", kAsync, &app::locate), failure::null),
        // Two quick clicks of the HD switch copy one set after the other: the set of the last call stays active.
        command("set_textures", kInOrder, &app::set_textures, "hd"),
        // Game installation and content
        command("sync", kAsync, &app::sync_cmd, "host"),
        command("check_updates", kAsync, &content::check_updates_cmd, "host"),
        command("prepare_clone", kAsync, &install::prepare_clone_cmd),
        command("reset_local_state", kSync, &install::reset_local_state_cmd),
        command("uninstall_game_data", kAsync, &install::uninstall_game_data_cmd),
        command("verify_install", kAsync, &app::verify_install_cmd, "host", "full"),
        command("repair_required", kAsync, &app::repair_required_cmd),
        // Game configuration and launch
        command("save_loading_image", kSync, &game_config::save_loading_image_cmd, "data"),
        command("play", kAsync, &launch::play_cmd, "settings", "windowed", "username", "ticket", "element", "party"),
        // Gateway
        command("status", kAsync, &gw::status_cmd, "host"),
        command("gw_login", kAsync, &gw::gw_login_cmd, "host", "username", "password"),
        command("gw_ticket", kAsync, &gw::gw_ticket_cmd, "host", "username", "password"),
        on_failure(command("os_notify", kSync, &gw::os_notify_cmd, "title", "body"), failure::null),
        // Diagnostics and self-update
        command("export_diagnostics", kAsync, &diag::export_diagnostics_cmd),
        command("check_self_update", kAsync, &update::check_self_update_cmd),
        on_failure(command("self_update", kAsync, &update::self_update_cmd), self_update_failed),
    };
    // Appended last: find_command takes the first match, so a row written above wins over an
    // endpoint of the same name.
    for (const gw::Endpoint& e : gw::endpoints()) t.push_back(endpoint_row(e));
    return t;
}

}  // namespace

const std::vector<Command>& commands() {
    // Initialised once even with concurrent callers and not changed afterwards, so the pointers
    // find_command returns stay valid.
    static const std::vector<Command> table = build();
    return table;
}

}  // namespace lib
