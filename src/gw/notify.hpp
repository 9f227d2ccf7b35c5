// Desktop notifications through the freedesktop notification service on the session bus.
#pragma once

#include <string>
#include <string_view>

namespace gw {

// The application name announced to the notification service.
inline constexpr std::string_view kNotifyAppName = "Quellmoor Vantor";

// Body text for a service that renders markup: "&", "<" and ">" become entities.
std::string escape_markup(std::string_view text);

// Sends one new notification, without waiting: asks the service for its capabilities first, so that a body
// shown as markup is escaped. Every failure (no bus, no service, a refusal) is dropped.
// Call it on a thread that iterates its thread-default main context (the main thread in the launcher).
void desktop_notify(const std::string& title, const std::string& body);

}  // namespace gw
