// The settings page: a card drawn over the window with native edit fields for the refresh numbers
// and the automatic-switch threshold, the automatic-switch box and a radio choice for the close
// button. Saving validates, writes ui.json and auto-switch.json and applies the numbers at once.
#include <windows.h>

#include <algorithm>
#include <cmath>

#include "bridge/auto_switch.h"
#include "sys/win_util.h"
#include "ui/ui_window.h"

namespace varnel {

namespace {

// Field i's rectangle in DIPs for the current window height, in the same order as the edit
// controls: active, all, concurrency, then the threshold.
RectF field_rect(const WindowState& s, int i) {
  const SettingsRects r = settings_rects(s.height_dips());
  const RectF fields[kSettingsFields] = {r.active, r.all, r.concurrency, r.auto_below};
  return fields[i];
}

std::string field_text(const WindowHandle& field) {
  // Reads at most 32 UTF-16 units plus the terminator, well above the three-character limit the
  // fields are given when created.
  wchar_t buffer[33] = {};
  GetWindowTextW(field.get(), buffer, 33);
  return sys::narrow(buffer);
}

// The data home, found again when the window could not find it at start.
Result<std::filesystem::path> data_home(const WindowState& s) {
  if (s.paths)
    return s.paths->data_home;
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  return paths->data_home;
}

}  // namespace

// A field stop gives the native edit control the focus with all its text selected, so typing
// replaces the value. The box and the two choices leave keys with the main window, and the full
// invalidate repaints the page's focus marks.
void apply_settings_focus(WindowState& s) {
  if (!s.settings_page || !s.settings_fields)
    return;
  const SettingsForm& form = s.settings_page->form;
  const auto field = form.focus ? field_of(*form.focus) : std::nullopt;
  if (field) {
    HWND control = s.settings_fields->fields[*field].get();
    SetFocus(control);
    SendMessageW(control, EM_SETSEL, 0, -1);
  } else {
    SetFocus(s.hwnd);
  }
  InvalidateRect(s.hwnd, nullptr, FALSE);
}

void open_settings(WindowState& s) {
  // Opens only once, and never over another overlay.
  if (s.settings_page || s.overlay != Overlay::none)
    return;
  const auto home = data_home(s);
  // Without a data home the page still opens, with a default-constructed auto-switch setting
  // instead of the saved one.
  const AutoSwitchSetting auto_switch = home ? load_auto_switch(*home) : AutoSwitchSetting{};
  SettingsForm form;
  form.choice = s.settings.close_action;
  form.auto_switch = auto_switch.enabled;
  s.open_settings(form);
  SettingsFields& page = s.settings_fields.emplace();
  const std::uint32_t values[kSettingsFields] = {s.settings.active_minutes, s.settings.all_minutes,
                                                 s.settings.usage_concurrency,
                                                 static_cast<std::uint32_t>(auto_switch.below)};
  for (int i = 0; i < kSettingsFields; ++i) {
    // Created at 1×1 with control ids from kFirstFieldId onward; layout_settings places and sizes
    // them just below, and ES_NUMBER keeps typed input to digits.
    page.fields[i].reset(CreateWindowExW(
        0, L"EDIT", sys::widen(std::to_string(values[i])).c_str(),
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL | ES_CENTER, 0, 0, 1, 1,
        s.hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstFieldId + i)),
        GetModuleHandleW(nullptr), nullptr));
    if (page.fields[i])
      SendMessageW(page.fields[i].get(), EM_SETLIMITTEXT, 3, 0);
  }
  layout_settings(s);
  // Focus stays on the window until Tab or a click, matching the form's empty focus.
  SetFocus(s.hwnd);
  InvalidateRect(s.hwnd, nullptr, FALSE);
}

void layout_settings(WindowState& s) {
  if (!s.settings_fields)
    return;
  SettingsFields& page = *s.settings_fields;
  // A negative height asks for the character height in pixels: 16 DIPs at scale 1.5 gives -24.
  GdiObject<HFONT> font(CreateFontW(-static_cast<int>(std::lround(16 * s.scale)), 0, 0, 0,
                                    FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                                    CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                                    L"Microsoft YaHei UI"));
  for (int i = 0; i < kSettingsFields; ++i) {
    HWND field = page.fields[i].get();
    if (!field)
      continue;
    const RectF r = field_rect(s, i);
    const auto px = [&](float dips) { return static_cast<int>(std::lround(dips * s.scale)); };
    // Inset 3 DIPs on each side horizontally and 5 vertically inside the drawn box: at scale 2 a
    // 100×40 DIP box becomes a 188×60 pixel control.
    MoveWindow(field, px(r.left + 3), px(r.top + 5), px(r.width() - 6), px(r.height() - 10), TRUE);
    SendMessageW(field, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);
  }
  // The fields use the new font now: the old one may go.
  page.font = std::move(font);
}

void close_settings(WindowState& s) {
  if (!s.settings_page)
    return;
  s.settings_fields.reset();
  s.close_settings();
  SetFocus(s.hwnd);
  InvalidateRect(s.hwnd, nullptr, FALSE);
}

void save_settings_page(WindowState& s) {
  if (!s.settings_page || !s.settings_fields)
    return;
  SettingsPage& page = *s.settings_page;
  const WindowHandle* fields = s.settings_fields->fields;
  const auto fail = [&](const Error& error) {
    page.error = error.to_string();
    InvalidateRect(s.hwnd, nullptr, FALSE);
  };
  // Validation runs in order: refresh numbers, then the threshold, then the data home. The first
  // failure goes to page.error, and the page stays open with its text.
  auto numbers =
      parse_refresh_fields(field_text(fields[0]), field_text(fields[1]), field_text(fields[2]));
  if (!numbers)
    return fail(numbers.error());
  auto below = parse_auto_below(field_text(fields[3]));
  if (!below)
    return fail(below.error());
  auto home = data_home(s);
  if (!home)
    return fail(home.error());
  UiSettings updated = s.settings;
  updated.active_minutes = numbers->active_minutes;
  updated.all_minutes = numbers->all_minutes;
  updated.usage_concurrency = numbers->usage_concurrency;
  updated.close_action = page.form.choice;
  // The auto-switch file is written before ui.json. If the second write fails, the first stays
  // written while s.settings keeps its old values.
  if (auto saved = save_auto_switch(*home, {page.form.auto_switch, *below}); !saved)
    return fail(saved.error());
  if (auto saved = save_window_settings(s, updated); !saved)
    return fail(saved.error());
  // The in-memory settings and the worker limit change only after both files were saved.
  s.settings = updated;
  if (s.refresh)
    set_refresh_limit(*s.refresh, static_cast<int>(updated.usage_concurrency));
  // Both refresh timers restart from now, so the new intervals are counted from the save.
  s.last_all_refresh = s.last_current_refresh = SteadyClock::now();
  close_settings(s);
  set_status(s, "设置已保存");
}

}  // namespace varnel
