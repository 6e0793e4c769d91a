// The window both baselines show: a borderless 1200x760 popup in the middle of the screen, like
// Varnel's, so that its client area is the whole window; and the plain message loop.
#pragma once

#include <windows.h>

// The loop's exit code, or 1 when the window cannot be made.
inline int run_bare_window(HINSTANCE instance, int show, const wchar_t* class_name, WNDPROC proc) {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.lpszClassName = class_name;
  if (!RegisterClassW(&window_class))
    return 1;
  constexpr int kWidth = 1200;
  constexpr int kHeight = 760;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
  HWND hwnd = CreateWindowExW(0, class_name, class_name, WS_POPUP, x, y, kWidth, kHeight, nullptr,
                              nullptr, instance, nullptr);
  if (!hwnd)
    return 1;
  ShowWindow(hwnd, show);
  MSG message;
  int result;
  while ((result = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return result == 0 ? static_cast<int>(message.wParam) : 1;
}
