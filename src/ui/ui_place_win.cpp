// Where the window stands and how large it is: the saved layout records, the monitor's DPI and
// work area, the switch between the full and the compact layout, and DPI changes.
#include <windows.h>
// The lean windows.h leaves out what the COM headers need.
#include <ole2.h>

#include <dwmapi.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <cmath>

#include "sys/env.h"
#include "sys/error.h"
#include "ui/ui_dock.h"
#include "ui/ui_win_resources.h"
#include "ui/ui_window.h"

namespace varnel {

namespace {

// Work area and effective DPI of one monitor, as monitor_info gathers them.
struct Monitor {
  RECT work;
  int dpi;
};

// Starts from a 1200 × 760 work area at the origin and 96 DPI. Each part is replaced only when the
// handle is non-null and its own call succeeds, so the rectangle and the DPI fall back
// independently.
Monitor monitor_info(HMONITOR monitor) {
  Monitor m{{0, 0, 1200, 760}, 96};
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor && GetMonitorInfoW(monitor, &info))
    m.work = info.rcWork;
  // GetDpiForMonitor reports X and Y DPI; only X is kept.
  UINT x = 96, y = 96;
  if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)))
    m.dpi = static_cast<int>(x);
  return m;
}

// Rounds to the nearest pixel, halves away from zero: 101 dips at scale 1.5 is 151.5, which gives
// 152.
int physical(float dips, float scale) {
  return static_cast<int>(std::lround(dips * scale));
}

// The window's size in physical pixels for the current layout and scale.
SIZE window_size(const WindowState& s) {
  return {physical(s.width_dips(), s.scale), physical(s.height_dips(), s.scale)};
}

// Exactly one of WS_EX_TOOLWINDOW (kept off the taskbar) and WS_EX_APPWINDOW ends up set. A
// changed extended style only takes effect after SetWindowPos with SWP_FRAMECHANGED, and the early
// return skips that frame change when nothing differs.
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

LONG clamp_x(LONG x, LONG width, const RECT& work) {
  return clamp_panel_x(x, width, work.left, work.right);
}

// The upper bound never drops below work.top, so a window taller than the work area is pinned to
// the top and std::clamp never gets hi < lo. With work 0..1040 and height 600, y 800 becomes 440;
// with height 1200 the bound is max(0, −160) = 0.
LONG clamp_y(LONG y, LONG height, const RECT& work) {
  return std::clamp(y, work.top, std::max(work.top, work.bottom - height));
}

}  // namespace

// MONITOR_DEFAULTTONEAREST gives a monitor even when the window lies off every screen.
RECT work_area_of(HWND hwnd) {
  return monitor_info(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST)).work;
}

RECT work_area_at(POINT point) {
  return monitor_info(MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST)).work;
}

void apply_frame_attributes(HWND hwnd) {
  const DWMNCRENDERINGPOLICY policy = DWMNCRP_DISABLED;
  DwmSetWindowAttribute(hwnd, DWMWA_NCRENDERING_POLICY, &policy, sizeof policy);
  const MARGINS margins{0, 0, 0, 0};
  DwmExtendFrameIntoClientArea(hwnd, &margins);
}

// Places the window from a saved record. The reference point is the dock anchor when the record is
// docked and has one, else the saved origin. Its nearest monitor supplies the work area and DPI,
// and the window's own monitor is used when there is no reference point. Without a reference the
// window is centred horizontally: work 0..1920 with a 400-pixel width gives x = (1920 − 400) / 2 =
// 760. Hover, pressed and menu state are cleared because they refer to the old placement.
void apply_layout(WindowState& s, const LayoutRecord& record) {
  // A slide under way would go on moving the window placed here.
  s.slide.reset();
  s.docked = record.docked;
  std::optional<PixelPoint> reference = record.origin;
  if (record.docked && record.dock_anchor)
    reference = record.dock_anchor;

  const HMONITOR monitor =
      reference ? MonitorFromPoint(POINT{reference->x, reference->y}, MONITOR_DEFAULTTONEAREST)
                : MonitorFromWindow(s.hwnd, MONITOR_DEFAULTTONEAREST);
  const Monitor m = monitor_info(monitor);
  const RECT& work = m.work;
  set_tool_window(s.hwnd, s.docked);

  // The scale is computed from this monitor before window_size, which depends on it. compact_max
  // is refreshed from this work area's height before the size is taken.
  s.scale = compute_scale(m.dpi, work.right - work.left, work.bottom - work.top, s.compact);
  if (s.compact)
    s.compact_max = compact_max_height(work.bottom - work.top, s.scale);
  const SIZE size = window_size(s);

  const LONG x = clamp_x(
      reference ? reference->x : work.left + (work.right - work.left - size.cx) / 2, size.cx, work);
  LONG y = work.top;
  if (s.docked) {
    s.dock_work = work;
    // The record's origin is kept as the pre-dock position, so undock can return the window there.
    s.pre_dock = record.origin;
  } else {
    y = clamp_y(reference ? reference->y : work.top, size.cy, work);
  }
  // Stored in both layouts; it is the x that docked placement and the docked slides use.
  s.settings.compact_left = x;
  s.hover = s.pressed = {};
  s.add_menu = false;
  s.account_menu_at.reset();

  // Topmost only while docked; HWND_NOTOPMOST drops it explicitly when undocked.
  SetWindowPos(s.hwnd, s.docked ? HWND_TOPMOST : HWND_NOTOPMOST, x, y, size.cx, size.cy,
               SWP_NOACTIVATE);
  ShowWindow(s.hwnd, SW_SHOWNOACTIVATE);
  schedule_tick(s);
}

// Starts from the old record so any field not covered here keeps its saved value. A docked window
// saves its pre-dock origin and an anchor at compact_left on the dock's top edge. An undocked
// window saves its current top-left, unless it is minimized (its rectangle is then not its normal
// position) or the rectangle cannot be read; either way the old origin stays.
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
  // The leaving record is chosen while s.compact still names the old layout, so it must be saved
  // before the flag changes.
  LayoutRecord& leaving = s.compact ? s.settings.compact_panel : s.settings.full_panel;
  leaving = current_layout_record(s, leaving);
  s.compact = compact;
  apply_layout(s, compact ? s.settings.compact_panel : s.settings.full_panel);
  // The visible height changes with the layout, so the scroll offset is clamped again for the new
  // one.
  s.scroll() = clamp_scroll(s.scroll(), s.compact, s.accounts.size(), s.height_dips());
  InvalidateRect(s.hwnd, nullptr, FALSE);
}

// The scale comes from the window's DPI, and the suggested rectangle is used only for its
// position; the size is recomputed. A docked window keeps its x at compact_left. It sits at the
// work top when visible, else entirely above it: top 0 and height 500 give y = −500, so a slid-out
// panel stays out of sight.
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
    y = IsWindowVisible(s.hwnd) ? work.top : work.top - size.cy;
  }
  if (s.compact)
    s.settings.compact_left = x;
  drop_target(s);
  SetWindowPos(s.hwnd, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Resizes without moving, and only in the compact layout with a window.
void fit_compact_height(WindowState& s) {
  if (!s.hwnd || !s.compact)
    return;
  const SIZE size = window_size(s);
  SetWindowPos(s.hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The width is fixed (min equals max). The compact height is fixed, and the full height ranges
// between the scaled kFullMinHeight and kFullMaxHeight. ptMaxSize matches so maximizing obeys the
// same limits.
void fill_min_max(const WindowState& s, MINMAXINFO& info) {
  const LONG width = physical(s.width_dips(), s.scale);
  info.ptMinTrackSize.x = info.ptMaxTrackSize.x = width;
  if (s.compact) {
    info.ptMinTrackSize.y = info.ptMaxTrackSize.y = physical(s.compact_height(), s.scale);
  } else {
    info.ptMinTrackSize.y = physical(kFullMinHeight, s.scale);
    info.ptMaxTrackSize.y = physical(kFullMaxHeight, s.scale);
  }
  info.ptMaxSize = info.ptMaxTrackSize;
}

// ---- Docking

namespace {

// The cursor rows that reveal a hidden docked panel run from the work top to top + 2 inclusive,
// which is three rows.
constexpr int kEdgeStrip = 2;

RECT window_rect(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return r;
}

// Every slide, even a zero-length one, ends through advance_slide, so its end handling (hiding
// after a slide out) still runs.
void start_slide(WindowState& s, int target) {
  const int from = window_rect(s.hwnd).top;
  const auto now = SteadyClock::now();
  // Already there: a start 180 ms in the past lets the next step finish it.
  const auto start = from == target ? now - std::chrono::duration_cast<SteadyClock::duration>(
                                                std::chrono::duration<double>(kSlideSeconds))
                                    : now;
  s.slide = Slide{start, from, target};
  schedule_tick(s);
}

}  // namespace

// Records the pre-dock position and the monitor's work area, then pins the panel to the work top
// as a topmost tool window. Clearing keep lets follow_cursor slide the panel away once the cursor
// leaves it.
void dock(WindowState& s) {
  if (s.docked)
    return;
  const RECT r = window_rect(s.hwnd);
  const Monitor m = monitor_info(MonitorFromWindow(s.hwnd, MONITOR_DEFAULTTONEAREST));
  s.pre_dock = PixelPoint{r.left, r.top};
  s.dock_work = m.work;
  set_tool_window(s.hwnd, true);
  const SIZE size = window_size(s);
  const LONG x = clamp_panel_x(r.left, size.cx, m.work.left, m.work.right);
  s.settings.compact_left = x;
  s.docked = true;
  s.shown = true;
  s.keep = false;
  SetWindowPos(s.hwnd, HWND_TOPMOST, x, m.work.top, size.cx, size.cy, SWP_NOACTIVATE);
}

// Restores the current layout's saved record but undocked and at the pre-dock origin, so the
// window returns to where it was before docking.
void undock(WindowState& s) {
  if (!s.docked)
    return;
  s.slide.reset();
  LayoutRecord record = s.compact ? s.settings.compact_panel : s.settings.full_panel;
  record.docked = false;
  record.origin = s.pre_dock;
  apply_layout(s, record);
  s.shown = true;
}

// Only for a docked, hidden panel. It is first shown fully above the work top (top 0, height 500
// gives y −500) and then slides down to the top.
void slide_in(WindowState& s) {
  if (!s.docked || s.shown)
    return;
  const SIZE size = window_size(s);
  const LONG x =
      clamp_panel_x(s.settings.compact_left, size.cx, s.dock_work.left, s.dock_work.right);
  SetWindowPos(s.hwnd, HWND_TOPMOST, x, s.dock_work.top - size.cy, size.cx, size.cy,
               SWP_NOACTIVATE | SWP_SHOWWINDOW);
  s.shown = true;
  start_slide(s, s.dock_work.top);
}

void slide_out(WindowState& s) {
  if (!s.docked || !s.shown)
    return;
  // The target lies a full height above the work top, which is how advance_slide recognizes a
  // slide out.
  start_slide(s, s.dock_work.top - window_size(s).cy);
}

// Moves only the top edge, to the position slide_step gives for the elapsed seconds; x and the
// size stay as they are.
void advance_slide(WindowState& s) {
  if (!s.slide)
    return;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - s.slide->start).count();
  const SlideStep step = slide_step(s.slide->from, s.slide->to, elapsed);
  const RECT r = window_rect(s.hwnd);
  SetWindowPos(s.hwnd, nullptr, r.left, step.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (!step.done)
    return;
  const int target = s.slide->to;
  s.slide.reset();
  // Only a slide-out target lies above the dock's top; a slide in ends shown.
  if (s.docked && target < s.dock_work.top) {
    // Out of sight is hidden, not merely off-screen: nothing of it can take a click.
    ShowWindow(s.hwnd, SW_HIDE);
    s.shown = false;
    s.hover = {};
  }
}

// Does nothing while a slide runs, when hidden to the tray, when get_env yields a value for
// VARNEL_PREVIEW, or while an overlay, menu or thumb drag is open, so the panel does not leave
// under them.
void follow_cursor(WindowState& s) {
  if (!s.docked || s.hidden_to_tray || s.slide || sys::get_env("VARNEL_PREVIEW"))
    return;
  if (s.overlay != Overlay::none || s.add_menu || s.account_menu_at || s.dragging_thumb)
    return;
  POINT cursor;
  if (!GetCursorPos(&cursor))
    return;
  const SIZE size = window_size(s);
  const LONG x =
      clamp_panel_x(s.settings.compact_left, size.cx, s.dock_work.left, s.dock_work.right);
  // The reveal strip spans only the panel's width. With top 0, x 760 and width 400, cursor (900,
  // 1) slides it in; (900, 3) and (1160, 1) do not.
  if (!s.shown) {
    if (cursor.y >= s.dock_work.top && cursor.y <= s.dock_work.top + kEdgeStrip && cursor.x >= x &&
        cursor.x < x + size.cx)
      slide_in(s);
    return;
  }
  const RECT r = window_rect(s.hwnd);
  // Entering the panel clears keep; leaving with keep cleared slides it out.
  if (PtInRect(&r, cursor))
    s.keep = false;
  else if (!s.keep)
    slide_out(s);
}

// Adopts the docked panel's current left edge, clamped, as compact_left; skipped mid-slide, when
// the window is moving for the animation.
void track_docked_x(WindowState& s) {
  if (!s.docked || s.slide)
    return;
  const RECT r = window_rect(s.hwnd);
  s.settings.compact_left =
      clamp_panel_x(r.left, r.right - r.left, s.dock_work.left, s.dock_work.right);
}

// ---- Shadow

namespace {

constexpr wchar_t kShadowClass[] = L"VarnelShadowWindow";

// Wraps the last OS error, so it must follow the failing call before any other call can overwrite
// that error.
Error shadow_error(const char* what) {
  return sys::last_os_error().context(what);
}

// A 32-bit top-down premultiplied bitmap of the shadow around a w × h window with rounded corners:
// black, with the opacity falling off outside the window and none inside it.
HBITMAP shadow_bitmap(HDC dc, int w, int h, int m, int r) {
  // The bitmap extends by the margin m on every side: a 400 × 600 window with m 24 gives 448 ×
  // 648. The negative height makes row 0 the top.
  const int bw = w + 2 * m, bh = h + 2 * m;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = bw;
  info.bmiHeader.biHeight = -bh;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap)
    return nullptr;
  auto* pixels = static_cast<std::uint32_t*>(bits);
  // The corner radius is capped at half the shorter side.
  const double radius = std::min<double>(r, std::min(w, h) / 2.0);
  for (int py = 0; py < bh; ++py) {
    for (int px = 0; px < bw; ++px) {
      // Distances are measured from pixel centres, shifted by m so the window's corner sits at (0,
      // 0). Pixels inside get alpha 0. Colour bits stay zero, and black is a valid premultiplied
      // value at any alpha.
      const double d = rounded_rect_distance(px - m + 0.5, py - m + 0.5, w, h, radius);
      const std::uint32_t alpha = d <= 0 ? 0 : shadow_alpha(d, m);
      pixels[static_cast<std::size_t>(py) * bw + px] = alpha << 24;
    }
  }
  return bitmap;
}

void hide_shadow(WindowState& s) {
  if (s.shadow)
    ShowWindow(s.shadow.get(), SW_HIDE);
}

// Gives the window its rounded outline and the shadow window its image for a window at `r`.
Status draw_shadow(WindowState& s, const RECT& r, int m, int radius) {
  const int w = r.right - r.left, h = r.bottom - r.top;
  // CreateRoundRectRgn leaves out the right and bottom edges, hence w + 1 and h + 1; the ellipse
  // size is twice the radius.
  GdiObject<HRGN> region(CreateRoundRectRgn(0, 0, w + 1, h + 1, 2 * radius, 2 * radius));
  if (!region)
    return shadow_error("创建圆角轮廓失败");
  // After a successful SetWindowRgn the system owns the region, so it must not be deleted here. If
  // the call fails, the wrapper still deletes it.
  if (!SetWindowRgn(s.hwnd, region.get(), TRUE))
    return shadow_error("设置圆角轮廓失败");
  (void)region.release();  // the window owns it now
  const ScreenDc screen;
  const MemoryDc memory(CreateCompatibleDC(screen.get()));
  if (!memory)
    return shadow_error("创建阴影绘制上下文失败");
  const GdiObject<HBITMAP> bitmap(shadow_bitmap(screen.get(), w, h, m, radius));
  if (!bitmap)
    return shadow_error("创建透明阴影位图失败");
  const Selected selected(memory.get(), bitmap.get());
  if (!selected)
    return shadow_error("选择透明阴影位图失败");
  POINT at{r.left - m, r.top - m}, origin{0, 0};
  SIZE size{w + 2 * m, h + 2 * m};
  // Per-pixel alpha from the bitmap, with constant alpha 255.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  if (!UpdateLayeredWindow(s.shadow.get(), screen.get(), &at, &size, memory.get(), &origin, 0,
                           &blend, ULW_ALPHA))
    return shadow_error("提交透明阴影图像失败");
  return {};
}

}  // namespace

// An already registered class is accepted, so a repeated call still creates a window. The shadow
// never activates, lets clicks through (layered with WS_EX_TRANSPARENT) and stays off the taskbar.
// It starts at 1 × 1; sync_shadow sizes and places it.
Status create_shadow(WindowState& s) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kShadowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return shadow_error("注册透明阴影窗口失败");
  s.shadow.reset(CreateWindowExW(
      WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT, kShadowClass, L"",
      WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr));
  if (!s.shadow)
    return shadow_error("创建透明阴影窗口失败");
  return {};
}

Status sync_shadow(WindowState& s) {
  if (!s.shadow)
    return {};
  // The shadow hides whenever the main window is in the tray, invisible or minimized.
  if (s.hidden_to_tray || !IsWindowVisible(s.hwnd) || IsIconic(s.hwnd)) {
    hide_shadow(s);
    return {};
  }
  RECT r;
  if (!GetWindowRect(s.hwnd, &r)) {
    hide_shadow(s);
    return shadow_error("读取窗口尺寸失败");
  }
  const int w = r.right - r.left, h = r.bottom - r.top;
  // A margin of 24 and a radius of 12 dips, each scaled and at least one pixel: scale 1.5 gives 36
  // and 18.
  const int m = std::max(1, static_cast<int>(std::lround(24 * s.scale)));
  const int radius = std::max(1, static_cast<int>(std::lround(12 * s.scale)));
  const ShadowKey key{w, h, m, radius};
  const SIZE size{w + 2 * m, h + 2 * m};
  // The bitmap and region are redrawn only when size, margin or radius change; a plain move only
  // repositions.
  if (s.shadow_drawn != key) {
    // The key first: the region change below comes back here through WM_WINDOWPOSCHANGED.
    s.shadow_drawn = key;
    if (Status drawn = draw_shadow(s, r, m, radius); !drawn) {
      // Forgetting the key makes the next call try drawing again.
      s.shadow_drawn.reset();
      hide_shadow(s);
      return drawn;
    }
  }
  // Inserting after s.hwnd puts the shadow directly below the main window in z-order.
  if (!SetWindowPos(s.shadow.get(), s.hwnd, r.left - m, r.top - m, size.cx, size.cy,
                    SWP_NOACTIVATE | SWP_SHOWWINDOW)) {
    hide_shadow(s);
    return shadow_error("同步窗口阴影位置失败");
  }
  return {};
}

}  // namespace varnel
