// The settings page: a card drawn over the window with three native edit fields for the refresh
// numbers and a radio choice for the close button. Saving validates, writes ui.json and applies
// the numbers at once.
#include <windows.h>

#include <algorithm>
#include <cmath>

#include "sys/win_util.h"
#include "ui_window.h"

namespace varnel {

namespace {

// The three edit controls get child ids 200, 201 and 202 in field order, and the window
// procedure's WM_COMMAND handling looks for ids from 200 up.
constexpr int kFirstFieldId = 200;
// Tab stops 0 to 2 are the three edit fields and stops 3 and 4 are the tray and exit choices,
// which is how apply_focus, select_close_action and settings_key read page.focus.
constexpr int kFocusStops = 5;

RectF field_rect(const WindowState& s, int i) {
  const SettingsFields f = settings_fields(s.height_dips());
  // Index 0 is the active field and 1 the all field; any other index gives the concurrency field.
  return i == 0 ? f.active : i == 1 ? f.all : f.concurrency;
}

std::string field_text(HWND field) {
  // EM_SETLIMITTEXT caps each field at 3 characters, so 33 wide characters always hold the text
  // with its terminator. An empty field gives an empty string.
  wchar_t buffer[33] = {};
  GetWindowTextW(field, buffer, 33);
  return sys::narrow(buffer);
}

void apply_focus(WindowState& s) {
  SettingsPage& page = *s.settings_page;
  // An edit stop takes keyboard focus and has all its text selected, so typing replaces the old
  // number. A radio stop gives focus back to the main window, and the repaint moves the drawn
  // focus mark.
  if (page.focus < 3) {
    HWND field = page.fields[page.focus];
    SetFocus(field);
    SendMessageW(field, EM_SETSEL, 0, -1);
  } else {
    SetFocus(s.hwnd);
  }
  InvalidateRect(s.hwnd, nullptr, FALSE);
}

}  // namespace

void open_settings(WindowState& s) {
  // Only one page can be open at a time, and it never opens over another overlay. Menus are closed
  // first so the page is the only thing taking clicks.
  if (s.settings_page || s.overlay != Overlay::none)
    return;
  s.add_menu = false;
  s.account_menu_at.reset();
  s.overlay = Overlay::settings;
  SettingsPage& page = s.settings_page.emplace();
  page.choice = s.settings.close_action;
  const std::uint32_t values[] = {s.settings.active_minutes, s.settings.all_minutes,
                                  s.settings.usage_concurrency};
  for (int i = 0; i < 3; ++i) {
    // The fields start at 1x1 at the origin and layout_settings places them. ES_NUMBER allows only
    // digits and the 3-character limit keeps each value at 999 or below.
    page.fields[i] = CreateWindowExW(
        0, L"EDIT", sys::widen(std::to_string(values[i])).c_str(),
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL | ES_CENTER, 0, 0, 1, 1,
        s.hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstFieldId + i)),
        GetModuleHandleW(nullptr), nullptr);
    // A field whose creation failed stays null, and layout_settings and close_settings skip null
    // handles.
    if (page.fields[i])
      SendMessageW(page.fields[i], EM_SETLIMITTEXT, 3, 0);
  }
  layout_settings(s);
  // Focus stays on the main window at first, so keys go to settings_key rather than into a field
  // until Tab or a click reaches one.
  SetFocus(s.hwnd);
  InvalidateRect(s.hwnd, nullptr, FALSE);
}

void layout_settings(WindowState& s) {
  // This runs on open, WM_SIZE and WM_DPICHANGED, and does nothing while the page is closed.
  if (!s.settings_page)
    return;
  SettingsPage& page = *s.settings_page;
  // The old font is deleted before the new one is made, and the WM_SETFONT below gives each field
  // the new handle.
  if (page.font)
    DeleteObject(page.font);
  // A negative height asks for the character height rather than the cell height. At scale 1.25
  // this is -20 pixels.
  page.font = CreateFontW(-static_cast<int>(std::lround(16 * s.scale)), 0, 0, 0, FW_NORMAL, FALSE,
                          FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS,
                          CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Microsoft YaHei UI");
  for (int i = 0; i < 3; ++i) {
    if (!page.fields[i])
      continue;
    const RectF r = field_rect(s, i);
    const auto px = [&](float dips) { return static_cast<int>(std::lround(dips * s.scale)); };
    // Each field sits inside its drawn box, inset 3 DIPs at the sides and 5 at the top and bottom.
    // With scale 1.5 and r.left 100, x is lround(103 × 1.5) = 155, because lround rounds half away
    // from zero.
    MoveWindow(page.fields[i], px(r.left + 3), px(r.top + 5), px(r.width() - 6),
               px(r.height() - 10), TRUE);
    SendMessageW(page.fields[i], WM_SETFONT, reinterpret_cast<WPARAM>(page.font), TRUE);
  }
}

void close_settings(WindowState& s) {
  // This does nothing when no page is open, so hide_to_tray and WM_DESTROY can call it without
  // checking.
  if (!s.settings_page)
    return;
  for (HWND field : s.settings_page->fields) {
    if (field)
      DestroyWindow(field);
  }
  if (s.settings_page->font)
    DeleteObject(s.settings_page->font);
  s.settings_page.reset();
  // The overlay is cleared only if it still belongs to this page, so another overlay is left
  // alone.
  if (s.overlay == Overlay::settings)
    s.overlay = Overlay::none;
  SetFocus(s.hwnd);
  InvalidateRect(s.hwnd, nullptr, FALSE);
}

void select_close_action(WindowState& s, CloseAction choice) {
  if (!s.settings_page)
    return;
  s.settings_page->choice = choice;
  // Choosing a radio also moves the Tab stop onto it: 3 for tray, 4 for exit.
  s.settings_page->focus = choice == CloseAction::tray ? 3 : 4;
  SetFocus(s.hwnd);
  InvalidateRect(s.hwnd, nullptr, FALSE);
}

void save_settings_page(WindowState& s) {
  if (!s.settings_page)
    return;
  SettingsPage& page = *s.settings_page;
  // Nothing changes unless all three fields parse. On a parse or save failure the page stays open
  // and shows the error.
  auto numbers = parse_refresh_fields(field_text(page.fields[0]), field_text(page.fields[1]),
                                      field_text(page.fields[2]));
  if (!numbers) {
    page.error = numbers.error().to_string();
    InvalidateRect(s.hwnd, nullptr, FALSE);
    return;
  }
  UiSettings updated = s.settings;
  updated.active_minutes = numbers->active_minutes;
  updated.all_minutes = numbers->all_minutes;
  updated.usage_concurrency = numbers->usage_concurrency;
  updated.close_action = page.choice;
  // save_window_settings writes the numbers together with the current panel's layout. s.settings
  // changes only after the write succeeds.
  if (auto saved = save_window_settings(s, updated); !saved) {
    page.error = saved.error().to_string();
    InvalidateRect(s.hwnd, nullptr, FALSE);
    return;
  }
  s.settings = updated;
  // The new concurrency reaches the running refresh service at once. The minutes take effect
  // through periodic_refresh_due, which is measured from the two timestamps reset below.
  if (s.refresh)
    set_refresh_limit(*s.refresh, static_cast<int>(updated.usage_concurrency));
  s.last_all_refresh = s.last_current_refresh = SteadyClock::now();
  close_settings(s);
  set_status(s, "设置已保存");
}

bool settings_key(WindowState& s, const MSG& msg) {
  // The message loop calls this before TranslateMessage, so a key handled here never reaches a
  // field or the window. This holds even while an edit control has focus.
  if (msg.message != WM_KEYDOWN || !s.settings_page)
    return false;
  SettingsPage& page = *s.settings_page;
  const bool on_radio = page.focus >= 3;
  switch (msg.wParam) {
    case VK_TAB: {
      const bool back = GetKeyState(VK_SHIFT) < 0;
      // Shift+Tab from stop 0 wraps to 4, and Tab from 4 wraps to (4 + 1) % 5 = 0.
      page.focus = back ? (page.focus <= 0 ? kFocusStops - 1 : page.focus - 1)
                        : (page.focus + 1) % kFocusStops;
      apply_focus(s);
      return true;
    }
    case VK_ESCAPE:
      close_settings(s);
      return true;
    case VK_RETURN:
      save_settings_page(s);
      return true;
    case VK_SPACE:
      // Space in an edit field is passed on to the field.
      if (!on_radio)
        return false;
      page.choice = page.focus == 3 ? CloseAction::tray : CloseAction::exit;
      InvalidateRect(s.hwnd, nullptr, FALSE);
      return true;
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
      if (!on_radio)
        return false;
      // With only two choices, any arrow key flips the selection: tray (stop 3) becomes exit, and
      // exit becomes tray.
      select_close_action(s, page.focus == 3 ? CloseAction::exit : CloseAction::tray);
      return true;
    default:
      return false;
  }
}

}  // namespace varnel
