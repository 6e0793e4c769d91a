// windows.h first: shellapi.h depends on it.
#include <windows.h>

#include <shellapi.h>

#include <fmt/format.h>

#include "sys/shell.h"
#include "sys/win_util.h"

namespace varnel::sys {

// Hands the URL to the shell's "open" verb, which starts the default handler for the scheme.
Status open_url(const std::string& url) {
  const auto code = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute reports success with a value above 32; 32 or less is an error code, and it goes
  // into the message.
  if (code <= 32)
    return Error(fmt::format("无法打开浏览器（ShellExecute 返回 {}）", code));
  return {};
}

}  // namespace varnel::sys
