/*
 * Environment access through the wide Win32 calls, converting names and values between UTF-8 and
 * UTF-16 with widen and narrow.
 */
#include <windows.h>

#include "sys/env.h"
#include "sys/error.h"
#include "sys/win_util.h"

namespace varnel::sys {

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wname = widen(name);
  // Cleared first so that a stale ERROR_ENVVAR_NOT_FOUND from an earlier call cannot make an empty
  // variable look unset.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    // A variable set to the empty string also reports 0, but without ERROR_ENVVAR_NOT_FOUND.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
      return std::nullopt;
    return std::string();
  }
  // The first call's size counts the terminating null. The second call returns the length without
  // it, hence the resize.
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(size);
  return narrow(value);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block)
    return out;
  // The block is a run of null-terminated entries that ends with an empty one.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    const std::wstring_view entry(p);
    // Entries such as "=C:=C:\dir" start with "=": the name is everything up to the next "=".
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos)
      continue;
    out.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

Status set_env(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str()))
    return last_os_error();
  return {};
}

// Quotes toggle a state in which ';' is kept as text: "C:\a;b";D: gives C:\a;b and D:. An
// unmatched quote keeps the rest of the value as a single folder.
std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (const char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!current.empty())
        out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty())
    out.push_back(std::move(current));
  return out;
}

}  // namespace varnel::sys
