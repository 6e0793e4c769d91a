// The window benchmark's GDI baseline: the least a Windows program can do to show a 1200x760 window
// in Varnel's background colour. Plain GDI and nothing but the message loop, so that what
// window_bench measures beyond this is what Varnel itself costs.
#include <windows.h>

#include "bare_frame.h"

namespace {

constexpr COLORREF kBackground = RGB(0xFA, 0xFA, 0xF7);

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      HBRUSH brush = CreateSolidBrush(kBackground);
      FillRect(dc, &paint.rcPaint, brush);
      DeleteObject(brush);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  return run_bare_window(instance, show, L"BareWindow", window_proc);
}
