// Finds a process's top-level window by its class, for the Windows-side tests and benchmarks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace varnel::test {

// Returns the first top-level window, in EnumWindows order, that belongs to `pid` and whose class
// equals `class_name` exactly, or nullptr when none matches.
inline HWND find_window(std::uint32_t pid, const wchar_t* class_name) {
  struct Search {
    DWORD pid;
    const wchar_t* class_name;
    HWND found = nullptr;
  } search{pid, class_name};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[256];
        // Class names longer than 255 characters come back truncated, so they never compare equal.
        if (owner != s.pid || GetClassNameW(hwnd, name, 256) == 0 ||
            std::wstring_view(name) != s.class_name) {
          return TRUE;
        }
        s.found = hwnd;
        // Returning FALSE stops the enumeration at this first match.
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace varnel::test
