// Where the window stands and how large it is: the saved layout records, the monitor's DPI and
// work area, the switch between the full and the compact layout, and DPI changes.
#include <windows.h>
// The lean windows.h leaves out what the COM headers need.
#include <ole2.h>

#include <dwmapi.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <cmath>

#include "ui_window.h"

namespace varnel {

namespace {

// The work area and effective DPI of one monitor, with fallbacks for a null monitor or a failed
// query.
struct Monitor {
  RECT work;
  int dpi;
};

Monitor monitor_info(HMONITOR monitor) {
  // The defaults of a 1200×760 work area at 96 DPI are replaced field by field, so a failed DPI
  // query still keeps the real work area.
  Monitor m{{0, 0, 1200, 760}, 96};
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor && GetMonitorInfoW(monitor, &info))
    m.work = info.rcWork;
  UINT x = 96, y = 96;
  if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)))
    m.dpi = static_cast<int>(x);
  return m;
}

// Converts device-independent pixels to physical pixels, rounded to the nearest: 320 dips at scale
// 1.25 give 400.
int physical(float dips, float scale) {
  return static_cast<int>(std::lround(dips * scale));
}

// The window's size in physical pixels for the current layout and scale.
SIZE window_size(const WindowState& s) {
  return {physical(s.width_dips(), s.scale), physical(s.height_dips(), s.scale)};
}

// A docked window becomes a tool window and an undocked one an app window; SWP_FRAMECHANGED makes
// the new extended style take effect, and the call is skipped when nothing changes.
void set_tool_window(HWND hwnd, bool tool) {
  const LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  const LONG_PTR want = tool ? (ex & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW
                             : (ex & ~WS_EX_TOOLWINDOW) | WS_EX_APPWINDOW;
  if (want == ex)
    return;
  SetWindowLongPtrW(hwnd, GWL_EXSTYLE, want);
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// When the window is wider than the work area, the upper bound falls back to the left edge so that
// std::clamp keeps low <= high: a work area of 0..1000 and a width of 1200 give 0.
LONG clamp_x(LONG x, LONG width, const RECT& work) {
  return std::clamp(x, work.left, std::max(work.left, work.right - width));
}

LONG clamp_y(LONG y, LONG height, const RECT& work) {
  return std::clamp(y, work.top, std::max(work.top, work.bottom - height));
}

}  // namespace

RECT work_area_of(HWND hwnd) {
  return monitor_info(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST)).work;
}

void apply_frame_attributes(HWND hwnd) {
  const DWMNCRENDERINGPOLICY policy = DWMNCRP_DISABLED;
  DwmSetWindowAttribute(hwnd, DWMWA_NCRENDERING_POLICY, &policy, sizeof policy);
  const MARGINS margins{0, 0, 0, 0};
  DwmExtendFrameIntoClientArea(hwnd, &margins);
}

void apply_layout(WindowState& s, const LayoutRecord& record) {
  s.docked = record.docked;
  std::optional<PixelPoint> reference = record.origin;
  // A docked record's anchor picks the monitor and x ahead of the undocked origin; with neither,
  // the window's current monitor is used and x is centred.
  if (record.docked && record.dock_anchor)
    reference = record.dock_anchor;

  const HMONITOR monitor =
      reference ? MonitorFromPoint(POINT{reference->x, reference->y}, MONITOR_DEFAULTTONEAREST)
                : MonitorFromWindow(s.hwnd, MONITOR_DEFAULTTONEAREST);
  const Monitor m = monitor_info(monitor);
  const RECT& work = m.work;
  set_tool_window(s.hwnd, s.docked);

  // The scale and the compact maximum are set before window_size, which reads both.
  s.scale = compute_scale(m.dpi, work.right - work.left, work.bottom - work.top, s.compact);
  if (s.compact)
    s.compact_max = compact_max_height(work.bottom - work.top, s.scale);
  const SIZE size = window_size(s);

  const LONG x = clamp_x(
      reference ? reference->x : work.left + (work.right - work.left - size.cx) / 2, size.cx, work);
  // A docked window sits at the work area's top; pre_dock keeps the undocked origin so that
  // current_layout_record can save it again.
  LONG y = work.top;
  if (s.docked) {
    s.dock_work = work;
    s.pre_dock = record.origin;
  } else {
    y = clamp_y(reference ? reference->y : work.top, size.cy, work);
  }
  s.settings.compact_left = x;
  // Hover, press and the open menus are cleared so that none of them carries over into the new
  // placement.
  s.hover = s.pressed = {};
  s.add_menu = false;
  s.account_menu_at.reset();

  // Only a docked window is topmost.
  SetWindowPos(s.hwnd, s.docked ? HWND_TOPMOST : HWND_NOTOPMOST, x, y, size.cx, size.cy,
               SWP_NOACTIVATE);
  ShowWindow(s.hwnd, SW_SHOWNOACTIVATE);
  SetTimer(s.hwnd, kTimerMain, kTickMs, nullptr);
}

// Starts from the old record so that fields not set here survive; while minimised the origin stays
// as it was, since the window rectangle is not the restored one.
LayoutRecord current_layout_record(const WindowState& s, const LayoutRecord& old) {
  LayoutRecord record = old;
  record.docked = s.docked;
  if (s.docked) {
    record.origin = s.pre_dock;
    record.dock_anchor = PixelPoint{s.settings.compact_left, s.dock_work.top};
    return record;
  }
  RECT r;
  if (!IsIconic(s.hwnd) && GetWindowRect(s.hwnd, &r))
    record.origin = PixelPoint{r.left, r.top};
  return record;
}

void switch_layout(WindowState& s, bool compact) {
  if (s.compact == compact)
    return;
  // The leaving layout is recorded before s.compact flips, because current_layout_record reads the
  // layout still on screen.
  LayoutRecord& leaving = s.compact ? s.settings.compact_panel : s.settings.full_panel;
  leaving = current_layout_record(s, leaving);
  s.compact = compact;
  apply_layout(s, compact ? s.settings.compact_panel : s.settings.full_panel);
  // The scroll is clamped to the new layout's height and the account count.
  s.scroll() = clamp_scroll(s.scroll(), s.compact, s.accounts.size(), s.height_dips());
  InvalidateRect(s.hwnd, nullptr, FALSE);
}

void on_dpi_changed(WindowState& s, const RECT& suggested) {
  const Monitor m = monitor_info(MonitorFromWindow(s.hwnd, MONITOR_DEFAULTTONEAREST));
  const RECT& work = m.work;
  s.scale = compute_scale(static_cast<int>(GetDpiForWindow(s.hwnd)), work.right - work.left,
                          work.bottom - work.top, s.compact);
  if (s.compact)
    s.compact_max = compact_max_height(work.bottom - work.top, s.scale);
  const SIZE size = window_size(s);
  LONG x = clamp_x(suggested.left, size.cx, work);
  LONG y = clamp_y(suggested.top, size.cy, work);
  if (s.docked) {
    x = clamp_x(s.settings.compact_left, size.cx, work);
    // While docked, x comes from the saved compact_left, and y is the work area's top when the
    // panel is visible, or one window height above it when it is hidden.
    y = IsWindowVisible(s.hwnd) ? work.top : work.top - size.cy;
  }
  if (s.compact)
    s.settings.compact_left = x;
  // The render target is dropped so that the next paint makes it again at the new size.
  drop_target(s);
  SetWindowPos(s.hwnd, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void fit_compact_height(WindowState& s) {
  if (!s.hwnd || !s.compact)
    return;
  const SIZE size = window_size(s);
  SetWindowPos(s.hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void fill_min_max(const WindowState& s, MINMAXINFO& info) {
  const LONG width = physical(s.width_dips(), s.scale);
  // Minimum and maximum widths are equal, so the width cannot be dragged; a compact height is
  // fixed as well, while a full height may range between kFullMinHeight and kFullMaxHeight, and
  // maximising gives the maximum track size.
  info.ptMinTrackSize.x = info.ptMaxTrackSize.x = width;
  if (s.compact) {
    info.ptMinTrackSize.y = info.ptMaxTrackSize.y = physical(s.compact_height(), s.scale);
  } else {
    info.ptMinTrackSize.y = physical(kFullMinHeight, s.scale);
    info.ptMaxTrackSize.y = physical(kFullMaxHeight, s.scale);
  }
  info.ptMaxSize = info.ptMaxTrackSize;
}

}  // namespace varnel
