// Built-in data files of data/, compiled into the program.
#pragma once

#include <optional>
#include <string_view>

namespace util {

std::optional<std::string_view> builtin_data(std::string_view name);

}  // namespace util
