// Argument readers, the job-failure answers and the dispatcher.
#include "lib/registry.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "lib/runtime.hpp"
#include "util/fs.hpp"
#include "util/json_read.hpp"

namespace lib {

// Takes a call from the page to its one reply: dispatch finds the row, dispatch_command binds the
// arguments, and the body then runs inline or as a queued job. Binding comes first and on the
// caller's thread, so bad arguments are rejected without a job. Exceptions from a body are turned
// into the row's own failure answer by run_guarded. Replies of queued commands are posted back
// through post_main, while those of sync commands and unknown names are given before dispatch
// returns.
std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

namespace {
// The argument's value in the page's object; none when the key is not there.
const util::Json* find_arg(const util::Json& args, std::string_view key) {
    // Arguments that are not an object count as having no keys, so a required one is reported as
    // missing.
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}
}  // namespace

util::Result<game_config::Settings> read_settings_arg(const util::Json& args, std::string_view command,
                                                      std::string_view key) {
    const util::Json* v = find_arg(args, key);
    // The two texts nest: `play` without settings gives "invalid args `settings` for command
    // `play`: command play missing required key settings".
    if (v == nullptr) return util::fail(invalid_args_text(key, command, missing_key_text(command, key)));
    auto r = game_config::settings_from_json(*v);
    if (!r) return util::fail(invalid_args_text(key, command, r.error()));
    return r;
}

util::Result<util::Json> read_arg(const util::Json& args, std::string_view command, const ArgSpec& arg) {
    const util::Json* v = find_arg(args, arg.key);
    auto bad = [&](const std::string& detail) { return util::fail(invalid_args_text(arg.key, command, detail)); };
    if (v == nullptr) {
        // An optional text reads as null when its key is absent, the same as an explicit null;
        // every other type needs the key.
        if (arg.type == ArgType::OptText) return util::Json(nullptr);
        return bad(missing_key_text(command, arg.key));
    }
    switch (arg.type) {
        case ArgType::Text: {
            auto r = util::read_text(*v);
            if (!r) return bad(r.error());
            return util::Json(std::move(*r));
        }
        case ArgType::Flag: {
            auto r = util::read_flag(*v);
            if (!r) return bad(r.error());
            return util::Json(*r);
        }
        case ArgType::Number: {
            auto r = util::read_number(*v);
            if (!r) return bad(r.error());
            return util::Json(*r);
        }
        case ArgType::Count: {
            auto r = util::read_count(*v);
            if (!r) return bad(r.error());
            return util::Json(*r);
        }
        case ArgType::OptText: {
            if (v->is_null()) return util::Json(nullptr);
            auto r = util::read_text(*v);
            if (!r) return bad(r.error());
            return util::Json(std::move(*r));
        }
        case ArgType::Settings: {
            auto r = game_config::settings_from_json(*v);
            if (!r) return bad(r.error());
            // The conversion above only checks the object; the caller gets the page's JSON
            // unchanged.
            return *v;
        }
        case ArgType::Value:
            // Accepts whatever is there, null included, but the key itself must be present.
            return *v;
    }
    return bad("unknown argument type");
}

std::string refused_log_text(std::string_view command, std::string_view why) {
    return "dispatch: no thread for command=" + std::string(command) + " error=" + std::string(why);
}

namespace failure {
std::string job_failed_text(const std::string& what) { return "command job failed: " + what; }
Answer reject(const std::string& what) { return {false, job_failed_text(what)}; }
// Resolved, not rejected: the page gets an ordinary value and the failure's description is
// dropped.
Answer gw_false(const std::string& /*what*/) { return {true, R"({"ok":false})"}; }
Answer gw_internal(const std::string& /*what*/) { return {true, R"({"error":"internal error","ok":false})"}; }
Answer null(const std::string& /*what*/) { return {true, "null"}; }
}  // namespace failure

const Command* find_command(std::string_view name) {
    for (const Command& c : commands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Goes by the argument key alone, which must be exactly "host"; an unknown command gives false.
bool asks_gateway(std::string_view name) {
    const Command* cmd = find_command(name);
    return cmd != nullptr &&
           std::any_of(cmd->args.begin(), cmd->args.end(), [](const ArgSpec& a) { return a.key == "host"; });
}

namespace {
std::string what_of(std::exception_ptr e) {
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr; what is not a
        // std::exception has no text to take.
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The row's answer for a job that ended without a result.
Answer failure_answer(const OnFailure& on_failure, const std::string& what) noexcept {
    try {
        // An empty on_failure skips this and gets the plain rejection, as does one that throws.
        if (on_failure) return on_failure(what);
    } catch (...) {
        // The empty value itself failed to serialise: fall through to the plain rejection.
    }
    return failure::reject(what);
}

// Runs a bound body; whatever it throws becomes the row's job-failure answer.
Answer run_guarded(const OnFailure& on_failure, std::function<Answer()>& body) noexcept {
    std::string what;
    try {
        return body();
    } catch (...) {
        // Only the text is kept here; the failure answer is built after the handler has ended.
        what = what_of(std::current_exception());
    }
    return failure_answer(on_failure, what);
}
}  // namespace

void dispatch(const std::string& name, const util::Json& args, util::AppHandle& handle, Reply reply) {
    const Command* cmd = find_command(name);
    if (cmd == nullptr) {
        reply({false, not_found_text(name)});
        return;
    }
    dispatch_command(*cmd, args, handle, std::move(reply));
}

void dispatch_command(const Command& cmd, const util::Json& args, util::AppHandle& handle, Reply reply) {
    // A placeholder, since the result must hold something before the try; bind or the handler
    // overwrites it.
    util::Result<std::function<Answer()>> bound = util::fail("");
    try {
        bound = cmd.bind(args, handle);
    } catch (...) {
        // The key is left empty because an exception doesn't tell which argument was being read.
        bound = util::fail(invalid_args_text("", cmd.name, what_of(std::current_exception())));
    }
    if (cmd.run == Run::Sync) {
        if (!bound) {
            reply({false, bound.error()});
            return;
        }
        reply(run_guarded(cmd.on_failure, *bound));
        return;
    }
    if (!bound) {
        // Posted, not called inline, so a queued command's caller gets its reply through the main
        // loop even when binding fails. The text is copied because `bound` ends with this call.
        post_main([reply = std::move(reply), text = bound.error()]() { reply({false, text}); });
        return;
    }
    // The job and its refusal share the reply: the runtime runs exactly one of them.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    // Owns copies of all it needs from the row, which may be gone when the job runs. The body made
    // by detail::make still holds a pointer to the handle, so the handle must outlive the job.
    // `mutable` lets the body move its stored arguments out, so it can run only once.
    auto job = [on_failure = cmd.on_failure, body = std::move(*bound), shared_reply]() mutable {
        Answer a = run_guarded(on_failure, body);
        // The body's work stays on the job's thread; only the finished answer crosses to the main
        // loop, where the reply is called.
        post_main([shared_reply, a = std::move(a)]() mutable { (*shared_reply)(std::move(a)); });
    };
    // A job that gets no thread is answered as a job that failed, saying why, so the page is never left waiting.
    auto refused = [on_failure = cmd.on_failure, name = std::string(cmd.name), shared_reply](const std::string& why) {
        // Logged because the row's answer may not carry the reason: `locate` just answers null.
        util::log_line(refused_log_text(name, why));
        Answer a = failure_answer(on_failure, why);
        post_main([shared_reply, a = std::move(a)]() mutable { (*shared_reply)(std::move(a)); });
    };
    // Queued here, on the caller's thread, so the lane keeps the order the calls came in.
    if (cmd.run == Run::InOrder) {
        // The command's name picks the lane, so calls of the same command wait for each other.
        run_in_order(cmd.name, std::move(job), std::move(refused));
    } else {
        run_blocking(std::move(job), std::move(refused));
    }
}

}  // namespace lib
