// Process environment: reads, and the guarded overlay that children inherit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The value of an environment variable, or none when it is absent.
std::optional<std::string> env_get(std::string_view name);

// Variables that every child started later inherits. Changes go here, never through setenv
// from a worker thread: setenv races getenv in other threads.
void env_overlay_set(const std::string& name, const std::string& value);
std::map<std::string, std::string> env_overlay();

// The process environment with the overlay and then `extra` merged in, as NAME=VALUE strings.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra = {});

}  // namespace util
