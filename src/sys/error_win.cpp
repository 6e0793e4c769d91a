/*
 * Builds Error values from Win32 codes, with text from FormatMessageW converted to UTF-8.
 */
#include <windows.h>

#include "sys/error.h"
#include "sys/win_util.h"

namespace varnel::sys {

Error os_error(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessageW allocates the buffer itself, and LocalFree releases it. trim strips the
  // surrounding whitespace, and a code with no system text gets a fixed fallback text.
  std::string text = n > 0 ? narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer)
    LocalFree(buffer);
  text = std::string(trim(text));
  if (text.empty())
    text = "系统错误";
  return Error(text + " (os error " + std::to_string(code) + ")");
}

Error last_os_error() {
  return os_error(GetLastError());
}

Error os_error(const std::error_code& code) {
  return Error(std::string(trim(code.message())) + " (os error " + std::to_string(code.value()) +
               ")");
}

}  // namespace varnel::sys
