#include <windows.h>

#include <algorithm>

#include "sys/console.h"
#include "sys/error.h"
#include "sys/win_util.h"

namespace varnel::sys {
namespace {

bool usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

void write_to(DWORD which, std::string_view utf8) {
  const HANDLE h = GetStdHandle(which);
  if (!usable(h) || utf8.empty())
    return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows text in its own code page; UTF-16 is the only way around that.
    const std::wstring wide = widen(utf8);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr))
      return;
    utf8.remove_prefix(written);
  }
}

}  // namespace

void attach_parent_console_if_needed() {
  if (usable(GetStdHandle(STD_OUTPUT_HANDLE)))
    return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS))
    return;
  // Attaching does not always fill in the standard handles of a GUI program; open the console's
  // output ourselves for the streams that are still missing. The handle lives until exit.
  const HANDLE out =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (!usable(out))
    return;
  if (!usable(GetStdHandle(STD_OUTPUT_HANDLE)))
    SetStdHandle(STD_OUTPUT_HANDLE, out);
  if (!usable(GetStdHandle(STD_ERROR_HANDLE)))
    SetStdHandle(STD_ERROR_HANDLE, out);
}

void write_stdout(std::string_view utf8) {
  write_to(STD_OUTPUT_HANDLE, utf8);
}

void write_stderr(std::string_view utf8) {
  write_to(STD_ERROR_HANDLE, utf8);
}

Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, want, &got, nullptr))
    return static_cast<std::size_t>(got);
  const DWORD code = GetLastError();
  // The writer closing its end is how a pipe ends.
  if (code == ERROR_BROKEN_PIPE)
    return std::size_t{0};
  return os_error(code);
}

Status write_stdout_bytes(std::string_view bytes) {
  const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr))
      return last_os_error();
    bytes.remove_prefix(written);
  }
  return {};
}

void show_error_box(std::string_view caption, std::string_view text) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace varnel::sys
