// How a module reads environment variables: the process environment in the program, a table in
// tests. None for a variable that is not set.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace varnel {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

}  // namespace varnel
