// The command table's row type, the binder that reads a body's arguments from its types, and dispatch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "game_config/settings.hpp"
#include "util/app_handle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace lib {

// Sync runs at once on the main thread; Async hands the body to the pool; InOrder does too, but the calls of one
// command run one at a time in the order they came, so the last call's effect is the one that stays.
enum class Run { Sync, Async, InOrder };

// What the page receives: a resolved JSON text, or a rejection with a plain message.
struct Answer {
    bool resolved = false;
    std::string text;
};

using Reply = std::function<void(Answer)>;

// The argument types of the page's commands.
enum class ArgType { Text, Flag, Number, Count, OptText, Settings, Value };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// What a command answers when its job ends without a result; gets the failure's description.
using OnFailure = std::function<Answer(const std::string& what)>;

struct Command {
    std::string_view name;
    Run run = Run::Async;
    std::vector<ArgSpec> args;
    // Reads the arguments; on success returns the body, ready to run, producing the answer.
    std::function<util::Result<std::function<Answer()>>(const util::Json& args, util::AppHandle& handle)> bind;
    OnFailure on_failure;
};

// Rejection texts of the dispatcher.
std::string not_found_text(std::string_view name);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);
// The log line of an asynchronous call whose job got no thread (the system's reason in `why`).
std::string refused_log_text(std::string_view command, std::string_view why);

// Reads one argument by type; JSON out: text, bool, int64, uint32, string-or-null, settings object, value.
util::Result<util::Json> read_arg(const util::Json& args, std::string_view command, const ArgSpec& arg);
// Reads a settings argument straight into its record, so the object is checked and converted once.
util::Result<game_config::Settings> read_settings_arg(const util::Json& args, std::string_view command,
                                                      std::string_view key);

// The answers a job failure gives.
namespace failure {
// "command job failed: {what}": the rejection's text, and the error of a record a failed job answers.
std::string job_failed_text(const std::string& what);
Answer reject(const std::string& what);
Answer gw_false(const std::string& what);
Answer gw_internal(const std::string& what);
Answer null(const std::string& what);
}  // namespace failure

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<util::Result<T>> : std::true_type {};

template <class T>
Answer to_answer(T&& v) {
    using V = std::remove_cvref_t<T>;
    if constexpr (IsResult<V>::value) {
        if (!v) return {false, v.error()};
        if constexpr (std::is_void_v<typename V::value_type>) {
            return {true, "null"};
        } else {
            return to_answer(std::move(v.value()));
        }
    } else if constexpr (std::is_same_v<V, util::Json> || std::is_same_v<V, util::OJson>) {
        return {true, util::dump(v)};
    } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
        return {true, v ? util::dump(util::Json(util::lossy_utf8(*v))) : std::string("null")};
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        util::Json arr = util::Json::array();
        for (const auto& s : v) arr.push_back(util::lossy_utf8(s));
        return {true, util::dump(arr)};
    } else {
        util::OJson j = v;  // a record: fields in declaration order
        return {true, util::dump(j)};
    }
}

template <class T>
constexpr ArgType arg_type_of() {
    if constexpr (std::is_same_v<T, std::string>) {
        return ArgType::Text;
    } else if constexpr (std::is_same_v<T, bool>) {
        return ArgType::Flag;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return ArgType::Number;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return ArgType::Count;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return ArgType::OptText;
    } else if constexpr (std::is_same_v<T, game_config::Settings>) {
        return ArgType::Settings;
    } else if constexpr (std::is_same_v<T, util::Json>) {
        return ArgType::Value;
    } else {
        static_assert(sizeof(T) == 0, "no argument reader for this parameter type");
    }
}

template <class T>
T from_read(util::Json&& j) {
    if constexpr (std::is_same_v<T, std::string>) {
        return j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        return j.get<bool>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return j.get<std::int64_t>();
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return j.get<std::uint32_t>();
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (j.is_null()) return std::nullopt;
        return j.get<std::string>();
    } else if constexpr (std::is_same_v<T, util::Json>) {
        return std::move(j);
    } else {
        static_assert(sizeof(T) == 0, "no conversion from the read value to this parameter type");
    }
}

template <class Ret, class Call>
std::function<Answer()> wrap_call(Call call) {
    return [call = std::move(call)]() mutable -> Answer {
        if constexpr (std::is_void_v<Ret>) {
            call();
            return {true, "null"};
        } else {
            return to_answer(call());
        }
    };
}

template <class... T, std::size_t... I>
util::Result<std::tuple<T...>> read_all(const util::Json& args, std::string_view cmd,
                                        const std::array<std::string_view, sizeof...(T)>& keys,
                                        std::index_sequence<I...> /*seq*/) {
    std::tuple<std::optional<T>...> vals;
    std::string err;
    auto one = [&](auto& slot, std::string_view key, ArgType type) {
        using S = typename std::remove_cvref_t<decltype(slot)>::value_type;
        if constexpr (std::is_same_v<S, game_config::Settings>) {
            auto r = read_settings_arg(args, cmd, key);
            if (!r) {
                err = r.error();
                return false;
            }
            slot.emplace(std::move(*r));
        } else {
            auto r = read_arg(args, cmd, ArgSpec{key, type});
            if (!r) {
                err = r.error();
                return false;
            }
            slot.emplace(from_read<S>(std::move(*r)));
        }
        return true;
    };
    (void)one;  // unused by rows without arguments
    bool ok = (... && one(std::get<I>(vals), keys[I], arg_type_of<T>()));
    if (!ok) return util::fail(err);
    return std::tuple<T...>{std::move(*std::get<I>(vals))...};
}

template <class Ret, class Body, class... P>
Command make(std::string_view name, Run run, OnFailure on_failure, Body body,
             std::array<std::string_view, sizeof...(P)> keys) {
    Command c;
    c.name = name;
    c.run = run;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        static constexpr std::array<ArgType, sizeof...(P)> kTypes{arg_type_of<P>()...};
        c.args.push_back(ArgSpec{keys[i], kTypes[i]});
    }
    c.bind = [name, keys, body](const util::Json& args,
                                util::AppHandle& handle) -> util::Result<std::function<Answer()>> {
        auto vals = read_all<P...>(args, name, keys, std::index_sequence_for<P...>{});
        if (!vals) return util::fail(vals.error());
        util::AppHandle* h = &handle;
        return wrap_call<Ret>([body, h, tup = std::move(*vals)]() mutable {
            return std::apply([&](auto&&... a) { return body(*h, std::move(a)...); }, std::move(tup));
        });
    };
    if (on_failure) {
        c.on_failure = std::move(on_failure);
    } else if constexpr (std::is_default_constructible_v<Ret> && !IsResult<Ret>::value && !std::is_void_v<Ret>) {
        // The empty record, every field at its empty value but the error, which says the job failed.
        c.on_failure = [](const std::string& what) {
            Ret empty{};
            if constexpr (requires { empty.error = std::string(); }) empty.error = failure::job_failed_text(what);
            return to_answer(std::move(empty));
        };
    } else {
        c.on_failure = failure::reject;
    }
    return c;
}

}  // namespace detail

// One row: the body's parameter types pick the readers, so a row whose keys don't fit fails to compile.
// A body that takes `util::AppHandle&` first gets the application handle, never an argument of the page.
template <class R, class... P, class... K>
Command command(std::string_view name, Run run, R (*body)(util::AppHandle&, P...), K... keys) {
    static_assert(sizeof...(P) == sizeof...(K), "one key per argument");
    auto call = [body](util::AppHandle& h, std::remove_cvref_t<P>... a) -> R { return body(h, std::move(a)...); };
    return detail::make<R, decltype(call), std::remove_cvref_t<P>...>(name, run, {}, call, {keys...});
}

template <class R, class... P, class... K>
Command command(std::string_view name, Run run, R (*body)(P...), K... keys) {
    static_assert(sizeof...(P) == sizeof...(K), "one key per argument");
    auto call = [body](util::AppHandle& /*h*/, std::remove_cvref_t<P>... a) -> R { return body(std::move(a)...); };
    return detail::make<R, decltype(call), std::remove_cvref_t<P>...>(name, run, {}, call, {keys...});
}

// The same row with its own answer on job failure.
inline Command on_failure(Command c, OnFailure f) {
    c.on_failure = std::move(f);
    return c;
}

// The 72 commands.
const std::vector<Command>& commands();
const Command* find_command(std::string_view name);
// Whether the command asks the gateway host or its content server: the page hands every such command the host.
bool asks_gateway(std::string_view name);

// Answers exactly once through `reply`: inline for sync commands, through the main-loop queue for async ones.
// Nothing thrown by a body escapes.
void dispatch(const std::string& name, const util::Json& args, util::AppHandle& handle, Reply reply);
// The same for one row, found or made by the caller; the row need not outlive the call (the job keeps copies).
void dispatch_command(const Command& cmd, const util::Json& args, util::AppHandle& handle, Reply reply);

}  // namespace lib
