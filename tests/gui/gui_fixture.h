// The window-test harness: starts Varnel.exe in temporary homes, finds its window, drives it with
// real input through the system input queue, reads pixels off the screen and keeps screenshots.
// Windows only; under Wine it needs an X display (Xvfb, no window manager).
#pragma once

#include <windows.h>

#include <wincodec.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/console_fixture.h"
#include "support/top_window.h"
#include "sys/child.h"
#include "sys/env.h"
#include "sys/win_util.h"

namespace varnel::test::gui {

using namespace std::chrono_literals;

// Colours are 0xRRGGBB, as designers write them; GetPixel's COLORREF is 0x00BBGGRR.
constexpr std::uint32_t kNoPixel = 0xFFFFFFFF;

inline std::string colour_text(std::uint32_t rgb) {
  return rgb == kNoPixel ? std::string("no pixel") : fmt::format("#{:06X}", rgb);
}

// ---- Geometry

inline RECT window_rect(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return r;
}

// A point in the window's layout units (DIPs, origin at the client area's top left corner) on
// the screen, at `scale` pixels per DIP.
inline POINT dip_to_screen(HWND hwnd, double x, double y, double scale = 1.0) {
  POINT p{0, 0};
  ClientToScreen(hwnd, &p);
  p.x += std::lround(x * scale);
  p.y += std::lround(y * scale);
  return p;
}

// ---- Input. Everything goes through SendInput, so the window sees what a user's hand would
// produce: hit testing, capture, activation and double-click timing all take part. The events are
// queued, not delivered: wait for their effect.

namespace detail {

inline void send(std::vector<INPUT> inputs) {
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  EXPECT_EQ(sent, inputs.size()) << "SendInput failed, error " << GetLastError();
}

inline INPUT mouse(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

inline INPUT key(WORD vk, bool up) {
  // Without the extended flag these keys would arrive as their numeric-keypad twins.
  static constexpr WORD kExtended[] = {VK_LEFT,   VK_RIGHT,  VK_UP,       VK_DOWN,
                                       VK_HOME,   VK_END,    VK_PRIOR,    VK_NEXT,
                                       VK_INSERT, VK_DELETE, VK_RCONTROL, VK_RMENU};
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  for (WORD e : kExtended) {
    if (e == vk)
      in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
  }
  return in;
}

}  // namespace detail

// The cursor is placed with SetCursorPos and the move is also queued, so that the window gets
// WM_MOUSEMOVE (hover state) before any button event.
inline void move_to(POINT p) {
  SetCursorPos(p.x, p.y);
  // Absolute coordinates are 0..65535 over the primary screen, rounded up so that they map back
  // to the same pixel.
  const LONG w = GetSystemMetrics(SM_CXSCREEN);
  const LONG h = GetSystemMetrics(SM_CYSCREEN);
  detail::send({detail::mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, (p.x * 65536 + w - 1) / w,
                              (p.y * 65536 + h - 1) / h)});
}

inline void click(POINT p) {
  move_to(p);
  detail::send({detail::mouse(MOUSEEVENTF_LEFTDOWN), detail::mouse(MOUSEEVENTF_LEFTUP)});
}

// Both clicks in one batch: nothing can slip between them and they fall well inside the
// double-click time.
inline void double_click(POINT p) {
  move_to(p);
  detail::send({detail::mouse(MOUSEEVENTF_LEFTDOWN), detail::mouse(MOUSEEVENTF_LEFTUP),
                detail::mouse(MOUSEEVENTF_LEFTDOWN), detail::mouse(MOUSEEVENTF_LEFTUP)});
}

inline void right_click(POINT p) {
  move_to(p);
  detail::send({detail::mouse(MOUSEEVENTF_RIGHTDOWN), detail::mouse(MOUSEEVENTF_RIGHTUP)});
}

// Positive `notches` turn the wheel away from the user, which scrolls up; each is one WHEEL_DELTA.
inline void wheel(POINT p, int notches) {
  move_to(p);
  detail::send({detail::mouse(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(notches * WHEEL_DELTA))});
}

// Makes `hwnd` the foreground window, which keys go to. A click does that too, but only once the
// window has handled it, so keys sent right after a click may still reach the window before.
inline ::testing::AssertionResult activate(HWND hwnd, std::chrono::seconds limit = 5s) {
  if (GetForegroundWindow() != hwnd)
    SetForegroundWindow(hwnd);
  if (wait_until([&] { return GetForegroundWindow() == hwnd; }, limit))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the window did not come to the foreground within " << limit.count() << " s";
}

// Presses and releases `vk` while holding `modifiers` (VK_CONTROL, VK_SHIFT, VK_MENU), e.g.
// press_key('A', {VK_CONTROL}). Goes to the foreground window's focus.
inline void press_key(WORD vk, std::initializer_list<WORD> modifiers = {}) {
  std::vector<INPUT> inputs;
  for (WORD m : modifiers)
    inputs.push_back(detail::key(m, false));
  inputs.push_back(detail::key(vk, false));
  inputs.push_back(detail::key(vk, true));
  for (auto m = std::rbegin(modifiers); m != std::rend(modifiers); ++m)
    inputs.push_back(detail::key(*m, true));
  detail::send(std::move(inputs));
}

// ---- Pixels

inline std::uint32_t pixel(POINT p) {
  HDC screen = GetDC(nullptr);
  const COLORREF c = GetPixel(screen, p.x, p.y);
  ReleaseDC(nullptr, screen);
  if (c == CLR_INVALID)
    return kNoPixel;
  return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

// Painting is asynchronous, so a colour is waited for rather than read once; the failure names
// the colour last seen.
inline ::testing::AssertionResult wait_for_pixel(POINT p,
                                                 std::uint32_t rgb,
                                                 std::chrono::seconds limit = 10s) {
  std::uint32_t seen = kNoPixel;
  if (wait_until([&] { return (seen = pixel(p)) == rgb; }, limit))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "pixel (" << p.x << ", " << p.y << ") is " << colour_text(seen) << ", not "
         << colour_text(rgb) << " after " << limit.count() << " s";
}

// ---- Screenshots

namespace detail {

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_)
      p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() { return &p_; }

 private:
  T* p_ = nullptr;
};

class GdiObject {
 public:
  explicit GdiObject(HGDIOBJ h) : h_(h) {}
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  ~GdiObject() {
    if (h_)
      DeleteObject(h_);
  }
  HGDIOBJ get() const { return h_; }

 private:
  HGDIOBJ h_;
};

// Top-down 32-bit BGRA rows, as GDI fills a DIB section and WIC takes them.
inline ::testing::AssertionResult write_png(const std::filesystem::path& path,
                                            const std::uint8_t* pixels,
                                            UINT width,
                                            UINT height) {
  // COM may already be up on this thread in either model; either serves WIC.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool uninit = SUCCEEDED(init);
  const auto result = [&]() -> ::testing::AssertionResult {
    const auto failed = [&](const char* step, HRESULT hr) {
      return ::testing::AssertionFailure()
             << "writing " << sys::path_text(path) << ": " << step << " failed, HRESULT "
             << fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
    };
    ComRef<IWICImagingFactory> factory;
    ComRef<IWICStream> stream;
    ComRef<IWICBitmapEncoder> encoder;
    ComRef<IWICBitmapFrameEncode> frame;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(factory.put()));
    if (FAILED(hr))
      return failed("CoCreateInstance(WICImagingFactory)", hr);
    if (FAILED(hr = factory->CreateStream(stream.put())))
      return failed("CreateStream", hr);
    if (FAILED(hr = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)))
      return failed("InitializeFromFilename", hr);
    if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())))
      return failed("CreateEncoder(PNG)", hr);
    if (FAILED(hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)))
      return failed("IWICBitmapEncoder::Initialize", hr);
    if (FAILED(hr = encoder->CreateNewFrame(frame.put(), nullptr)))
      return failed("CreateNewFrame", hr);
    if (FAILED(hr = frame->Initialize(nullptr)))
      return failed("IWICBitmapFrameEncode::Initialize", hr);
    if (FAILED(hr = frame->SetSize(width, height)))
      return failed("SetSize", hr);
    // The encoder may answer with a format of its own; rows in any other layout would be garbage.
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    if (FAILED(hr = frame->SetPixelFormat(&format)))
      return failed("SetPixelFormat", hr);
    if (format != GUID_WICPixelFormat32bppBGRA)
      return failed("SetPixelFormat(32bppBGRA)", E_NOTIMPL);
    const UINT stride = width * 4;
    if (FAILED(hr = frame->WritePixels(height, stride, stride * height, const_cast<BYTE*>(pixels))))
      return failed("WritePixels", hr);
    if (FAILED(hr = frame->Commit()))
      return failed("frame Commit", hr);
    if (FAILED(hr = encoder->Commit()))
      return failed("encoder Commit", hr);
    return ::testing::AssertionSuccess();
  }();
  if (uninit)
    CoUninitialize();
  return result;
}

}  // namespace detail

// Where screenshots go: build/screenshots/ in the source tree (a Unix path, which Wine resolves on
// its drive of the file system root).
inline std::filesystem::path screenshot_dir() {
  return VARNEL_SCREENSHOT_DIR;
}

// Copies what the screen shows inside `hwnd`'s rectangle, a window lying over it included, into
// <screenshot_dir>/<name>.png.
inline ::testing::AssertionResult screenshot(HWND hwnd, const std::string& name) {
  // Only the part on the screen: under Wine a copy that reaches past its edge comes back black.
  const RECT screen_rect{
      GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
      GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN),
      GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  const RECT whole = window_rect(hwnd);
  RECT r{};
  IntersectRect(&r, &whole, &screen_rect);
  // Without a system tray on the display, Wine shows the tray icons in a small window of its own
  // at the top-left corner; it goes to the bottom-right one, out of the picture.
  if (HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
      tray && IsWindowVisible(tray)) {
    const RECT t = window_rect(tray);
    RECT overlap{};
    if (IntersectRect(&overlap, &t, &r)) {
      SetWindowPos(tray, nullptr, screen_rect.right - (t.right - t.left),
                   screen_rect.bottom - (t.bottom - t.top), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      Sleep(200);
    }
  }
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  if (width <= 0 || height <= 0)
    return ::testing::AssertionFailure() << "screenshot " << name << ": the window has no area";
  std::error_code ec;
  std::filesystem::create_directories(screenshot_dir(), ec);
  const auto path = screenshot_dir() / sys::widen(name + ".png");

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  detail::GdiObject bitmap(CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  bool copied = false;
  if (bitmap.get() && memory) {
    HGDIOBJ old = SelectObject(memory, bitmap.get());
    copied = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY | CAPTUREBLT);
    SelectObject(memory, old);
    GdiFlush();
  }
  if (memory)
    DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!copied)
    return ::testing::AssertionFailure()
           << "screenshot " << name << ": copying the screen failed, error " << GetLastError();
  // BitBlt leaves the fourth byte zero, which a PNG viewer would show as fully transparent.
  auto* bytes = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 3; i < static_cast<std::size_t>(width) * height * 4; i += 4)
    bytes[i] = 0xFF;
  return detail::write_png(path, bytes, static_cast<UINT>(width), static_cast<UINT>(height));
}

// ---- Finding a window

// The first top-level window of `class_name` that belongs to process `pid`, or null.
// ---- The program

// One running Varnel.exe. Its output is drained into a log, so that a full pipe never stalls it
// and failure messages can quote it. A process still running at the end is killed: a test that
// means to end it calls close() or wait_exit(), which report a hang as a failure.
class App {
 public:
  explicit App(sys::Child child) : child_(std::move(child)) {
    child_.in().close();
    out_ = log_.drain(child_.out());
    err_ = log_.drain(child_.err());
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() {
    if (!child_.wait_for(0ms)) {
      child_.terminate();
      child_.wait();
    }
    out_.join();
    err_.join();
  }

  std::uint32_t pid() const { return child_.pid(); }
  std::string output() const { return log_.text(); }
  HWND window() const { return hwnd_; }

  // Waits for this process's top-level window of `class_name` to be shown; null (with a failure)
  // if it is not within `limit` or the process ends first.
  HWND wait_for_window(std::chrono::seconds limit = 30s,
                       const wchar_t* class_name = L"VarnelWindow") {
    std::optional<int> ended;
    wait_until(
        [&] {
          hwnd_ = find_window(pid(), class_name);
          if (hwnd_ && IsWindowVisible(hwnd_))
            return true;
          return (ended = child_.wait_for(0ms)).has_value();
        },
        limit);
    if (!hwnd_ || !IsWindowVisible(hwnd_)) {
      ADD_FAILURE() << "Varnel (pid " << pid() << ") showed no " << sys::narrow(class_name)
                    << " window within " << limit.count() << " s"
                    << (ended ? fmt::format("; it exited with code {}", *ended) : std::string())
                    << "\noutput:\n"
                    << output();
      hwnd_ = nullptr;
    }
    return hwnd_;
  }

  // The exit code once the process has ended by itself within `limit`; otherwise it is killed
  // and the test fails.
  std::optional<int> wait_exit(std::chrono::seconds limit = 15s) {
    if (auto code = child_.wait_for(limit))
      return code;
    child_.terminate();
    child_.wait();
    ADD_FAILURE() << "Varnel (pid " << pid() << ") did not exit within " << limit.count()
                  << " s and was killed\noutput:\n"
                  << output();
    return std::nullopt;
  }

  // Posts WM_CLOSE, as the taskbar's Close does, and waits for the process to end.
  std::optional<int> close(std::chrono::seconds limit = 15s) {
    if (hwnd_)
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    else
      ADD_FAILURE() << "close: no window known; call wait_for_window first";
    return wait_exit(limit);
  }

 private:
  sys::Child child_;
  OutputLog log_;
  std::thread out_;
  std::thread err_;
  HWND hwnd_ = nullptr;
};

// Each test gets its own LOCALAPPDATA and USERPROFILE, fake_codex.exe as the Codex CLI and no
// automatic dock sliding; variables given as none are removed. Every run under one Wine prefix
// shares one wineserver, so a Varnel started by anyone else would make ours hand over and exit:
// instances are allowed side by side unless a test sets VARNEL_ALLOW_MULTI to none.
class GuiTest : public ::testing::Test {
 protected:
  // Each test starts with the pointer in the screen's bottom-left corner, away from where the
  // windows open: under Wine, a window that opened under the pointer where an earlier test had
  // left it on a window since killed missed its first click.
  void SetUp() override { move_to({5, GetSystemMetrics(SM_CYSCREEN) - 5}); }

  fs::path local() const { return tmp_.path() / "local"; }
  fs::path profile() const { return tmp_.path() / "profile"; }
  fs::path data_home() const { return local() / "Varnel"; }
  fs::path codex_home() const { return profile() / ".codex"; }
  fs::path ui_file() const { return data_home() / "ui.json"; }

  // Starts Varnel.exe without waiting for it; the App lives until the test ends.
  App& launch(Overrides overrides = {}, std::vector<std::string> args = {}) {
    Overrides vars = {{"LOCALAPPDATA", text(local())},
                      {"USERPROFILE", text(profile())},
                      {"VARNEL_DATA_HOME", std::nullopt},
                      {"VARNEL_UI_FILE", std::nullopt},
                      {"VARNEL_ALLOW_MULTI", "1"},
                      {"CODEX_HOME", std::nullopt},
                      {"CODEX_CLI_PATH", text(program_dir() / "fake_codex.exe")},
                      {"VARNEL_PREVIEW", "1"},
                      // Nothing listens there: the window's daily update check fails at once.
                      {"VARNEL_UPDATE_URL", "http://127.0.0.1:9"}};
    for (auto& [k, v] : overrides)
      vars[k] = v;
    auto child =
        sys::Child::spawn({program_, std::move(args), child_environment(vars), std::nullopt});
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      throw std::runtime_error("Varnel.exe did not start");
    }
    apps_.push_back(std::make_unique<App>(std::move(*child)));
    return *apps_.back();
  }

  // Declared before the apps: their processes end before the folders they use are removed.
  TempDir tmp_;
  fs::path program_ = varnel_exe();  // what launch() starts
  std::vector<std::unique_ptr<App>> apps_;
};

}  // namespace varnel::test::gui
