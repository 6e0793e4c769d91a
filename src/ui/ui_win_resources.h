// One owner per Win32 resource the window makes: each releases its handle exactly once, when it
// goes, so that no error path has to remember it. Windows only.
#pragma once

#include <windows.h>
// The lean windows.h leaves out COM's initialisation.
#include <objbase.h>
#include <shellapi.h>

#include <cwchar>
#include <memory>
#include <type_traits>

namespace varnel {

namespace release {
struct GdiObject {
  void operator()(HGDIOBJ h) const { DeleteObject(h); }
};
struct MemoryDc {
  void operator()(HDC h) const { DeleteDC(h); }
};
struct Window {
  void operator()(HWND h) const { DestroyWindow(h); }
};
struct Menu {
  void operator()(HMENU h) const { DestroyMenu(h); }
};
struct Icon {
  void operator()(HICON h) const { DestroyIcon(h); }
};
}  // namespace release

// A font, bitmap, brush or region: `GdiObject<HFONT>`.
template <class Handle>
using GdiObject = std::unique_ptr<std::remove_pointer_t<Handle>, release::GdiObject>;
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, release::MemoryDc>;
using WindowHandle = std::unique_ptr<std::remove_pointer_t<HWND>, release::Window>;
using MenuHandle = std::unique_ptr<std::remove_pointer_t<HMENU>, release::Menu>;
using IconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, release::Icon>;

// The screen's device context, given back when it goes.
class ScreenDc {
 public:
  ScreenDc() : dc_(GetDC(nullptr)) {}
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  ~ScreenDc() {
    if (dc_)
      ReleaseDC(nullptr, dc_);
  }
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// An object selected into a device context; the one it replaced goes back when this goes.
class Selected {
 public:
  Selected(HDC dc, HGDIOBJ object) : dc_(dc), old_(SelectObject(dc, object)) {}
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;
  ~Selected() {
    if (old_)
      SelectObject(dc_, old_);
  }
  explicit operator bool() const { return old_ != nullptr; }

 private:
  HDC dc_;
  HGDIOBJ old_;
};

// COM on this thread as a single-threaded apartment; "already initialised in another mode" is
// fine too, and then there is nothing to undo.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_))
      CoUninitialize();
  }

 private:
  HRESULT result_;
};

// The icon in the notification area: added when made, removed when it goes, and added again
// after Explorer restarts, which it tells every top-level window with the registered message
// taskbar_created(). An add can fail while the notification area is still starting; the window
// then tries again until it succeeds (added()).
class TrayIcon {
 public:
  TrayIcon(HWND hwnd, UINT callback, HICON icon) : hwnd_(hwnd), callback_(callback), icon_(icon) {
    add();
  }
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon() {
    NOTIFYICONDATAW data = base();
    Shell_NotifyIconW(NIM_DELETE, &data);
  }

  void add() {
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = callback_;
    data.hIcon = icon_;
    wcsncpy(data.szTip, L"Varnel", 127);
    added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }
  bool added() const { return added_; }

  static UINT taskbar_created() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
  }

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd_;
    data.uID = 1;
    return data;
  }

  HWND hwnd_;
  UINT callback_;
  bool added_ = false;
  HICON icon_;
};

}  // namespace varnel
