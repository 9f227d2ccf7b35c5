// The session token in the desktop's secret store (libsecret), asynchronous and bounded in time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace host {

// A store that has not answered within this time counts as "no secret store": a service that owns its name but
// never answers must not hold the page for long.
inline constexpr unsigned kSecretTimeoutMs = 3000;
// While the desktop asks the player (to create or unlock the keyring) the call waits this long instead: a person
// types a password, and the prompt must not vanish under their hands.
inline constexpr unsigned kSecretPromptTimeoutMs = 5U * 60U * 1000U;

// Texts of a call that did not go through.
inline constexpr const char* kSecretSilentText = "the secret store did not answer";
inline constexpr const char* kSecretPromptUnansweredText = "the secret store\u2019s prompt was not answered in time";
inline constexpr const char* kSecretDismissedText = "the secret store\u2019s prompt was dismissed";
inline constexpr const char* kTokenNulText = "the token holds a NUL character, which the secret store cannot keep";
inline constexpr const char* kTokenNotTextText = "the token is not UTF-8 text, which the secret store cannot keep";

// Why the store could not keep `token` byte for byte; none when it can.
std::optional<std::string> token_unkeepable(std::string_view token);

// Each callback runs exactly once, on the main thread, never inside the call that starts it. Main thread only.
void token_lookup(std::function<void(std::optional<std::string>)> done);
void token_store(const std::string& token, std::function<void(util::Status)> done);
void token_clear(std::function<void(util::Status)> done);

}  // namespace host
