// The process environment, read as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnel::sys {

// Unset and set-but-empty differ here; callers decide what an empty value means.
std::optional<std::string> get_env(const std::string& name);
// Every variable of this process, in the order the OS lists them.
std::vector<std::pair<std::string, std::string>> environment();
// Sets a variable of this process; children started afterwards inherit it. Not safe while another
// thread reads the environment on POSIX, where getenv takes no lock.
Status set_env(const std::string& name, const std::string& value);
// The folders of a PATH-like value, in order, empty entries dropped. Windows: ";"-separated, with
// double quotes removed (they may protect a ";" inside a folder name). POSIX: ":"-separated.
std::vector<std::string> split_path_list(std::string_view value);

}  // namespace varnel::sys
