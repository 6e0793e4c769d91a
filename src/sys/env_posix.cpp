/*
 * Environment access through the C library: getenv, setenv and the environ array.
 */
#include <cstdlib>
#include <cstring>

#include "sys/env.h"
#include "sys/error.h"

extern char** environ;

namespace varnel::sys {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value)
    return std::nullopt;
  return std::string(value);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  // Each entry is split at its first '=', so "A=b=c" gives name A and value b=c. Entries with no
  // '=' are skipped.
  for (char** p = environ; p && *p; ++p) {
    const char* eq = std::strchr(*p, '=');
    if (!eq)
      continue;
    out.emplace_back(std::string(*p, static_cast<std::size_t>(eq - *p)), std::string(eq + 1));
  }
  return out;
}

Status set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    return last_os_error();
  return {};
}

// Empty entries are dropped: "a::b:" gives a and b, and the loop ends once the trailing ':' has
// been consumed.
std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    const auto colon = value.find(':');
    const auto entry = value.substr(0, colon);
    if (!entry.empty())
      out.emplace_back(entry);
    if (colon == std::string_view::npos)
      break;
    value.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace varnel::sys
