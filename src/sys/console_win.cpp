#include <windows.h>

#include "sys/console.h"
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

void show_error_box(std::string_view caption, std::string_view text) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace varnel::sys
