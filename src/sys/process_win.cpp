// windows.h first: shellapi.h depends on it.
#include <windows.h>

#include <shellapi.h>

#include "sys/error.h"
#include "sys/process.h"
#include "sys/win_util.h"

namespace varnel::sys {

std::uint32_t current_process_id() {
  return GetCurrentProcessId();
}

Result<std::filesystem::path> current_executable_path() {
  // Doubles from MAX_PATH until the path fits, and gives up at 32768 characters.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return last_os_error();
    // GetModuleFileNameW returns the full buffer size when it truncates, so only an n below the
    // size means the whole path fit.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768)
      return os_error(ERROR_INSUFFICIENT_BUFFER);
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> command_line_args(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  // Parses the process's own wide command line with the shell's quoting rules, and returns an
  // empty list if that fails. Index 0, the program path, is skipped, and each remaining argument
  // is converted to UTF-8.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv)
    return out;
  for (int i = 1; i < count; ++i)
    out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

}  // namespace varnel::sys
