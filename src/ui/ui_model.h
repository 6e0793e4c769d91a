// The window's state and rules apart from any real window: what a click, a key, the wheel, the
// timer or a finished background job does to the accounts, overlays, menus, status line and task
// slot, and what the window must then carry out (the effects). Pure, so that every rule is tested
// natively; the Win32 side (ui_win.cpp) turns messages into these events and performs the effects.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "ui/ui_config.h"
#include "ui/ui_layout.h"
#include "ui/ui_settings.h"
#include "ui/ui_update.h"
#include "ui/ui_usage.h"

namespace varnel {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kStatusLife{4};
// The list moves this many DIPs per wheel notch: one full row, a little less than a compact one.
inline constexpr float kFullWheelStep = 72, kCompactWheelStep = 60;

struct AccountEntry {
  AccountRecord record;
  std::optional<Identity> identity;  // from the saved credential
  AccountRefresh refresh;
  bool current = false;  // the login Codex uses now
};

// What a background operation (switch, seamless check, update check or preparation) reports to
// the UI thread: a progress text for the status line, or its end.
enum class TaskStage { progress, succeeded, failed };
struct TaskEvent {
  TaskStage stage = TaskStage::progress;
  std::string text;
};

// The one background task slot: a switch and the seamless check never run together.
enum class TaskKind { switch_account, seamless_check };

enum class SeamlessState { unknown, connecting, ready };

enum class ConfirmKind { switch_account, delete_account };
struct Confirm {
  ConfirmKind kind = ConfirmKind::switch_account;
  std::string account_id;
};

// The browser login: none, waiting for the browser, or asked to stop.
enum class LoginStage { none, waiting, cancelling };

// The settings page's state apart from its edit fields' text.
struct SettingsPage {
  SettingsForm form;
  std::string error;
};

// A drag of the scroll bar's thumb: where it was pressed and the offset then.
struct ThumbDrag {
  float start_y = 0;
  float start_scroll = 0;
};

// What the window carries out after an event, in order.
enum class Do {
  repaint,
  show_status,  // `text`, after the effects before it
  toggle_dock,  // dock, or undock when docked
  minimise,
  hide_to_tray,
  exit,            // destroy the window; ui.json is saved on the way
  switch_layout,   // to the compact layout when `compact`, else the full one
  capture_mouse,   // a thumb drag started
  release_mouse,   // it ended
  open_settings,   // create the page's edit fields
  close_settings,  // destroy them
  save_settings,   // validate the fields and save
  focus_settings,  // the focus stop changed: focus its field, or the window
  check_update,    // the settings page's "检查更新"
  update_prompt,   // one of the prompt's three controls: `target`
  update_key,      // a key for the prompt: `prompt_key`
  refresh_all,
  refresh_account,  // `row`
  refresh_current,
  refresh_unread,  // every account without figures that is not being read
  reload_accounts,
  register_current,
  start_login,
  cancel_login,
  delete_account,  // `account_id`
  start_switch,    // `account_id`
};

struct Effect {
  Do what = Do::repaint;
  int row = -1;
  std::string account_id;
  std::string text;
  Target target = Target::none;
  bool compact = false;
  PromptKey prompt_key = PromptKey::escape;
  bool operator==(const Effect&) const = default;
};
using Effects = std::vector<Effect>;

// Keys the window itself reacts to (the edit fields take the rest).
using Key = SettingsKey;

class WindowModel {
 public:
  // The clock stamps status texts; tests pass their own.
  using Clock = SteadyClock::time_point (*)();
  explicit WindowModel(Clock clock = &SteadyClock::now) : clock_(clock) {}

  // ---- Events
  Effects click(PointF p);
  Effects double_click(PointF p);
  Effects right_click(PointF p);
  // `delta` in wheel units (120 a notch).
  Effects wheel(int delta);
  Effects mouse_move(PointF p);
  Effects button_up();
  // The mouse capture went elsewhere (Alt+Tab, a menu, another window took it).
  Effects capture_lost();
  // The application lost the activation: menus close.
  Effects deactivated();
  // A key on its way to any of the window's controls while the settings page or the update
  // prompt is open; none when the page's focused edit field or the window should have it.
  std::optional<Effects> key(Key k);
  // Esc in the window itself: menus close, and so does a confirmation card.
  Effects escape();
  // The close button (or Alt+F4): hidden to the tray or the program ends, as set.
  Effects close_requested() const;
  // The status line clears 4 s after it was set, not while a busy text shows.
  bool expire_status(SteadyClock::time_point now);
  Effects task_event(const TaskEvent& event);
  Effects login_result(bool ok, const std::string& text);
  // A click put the focus into the page's edit field `field` (0–3).
  void field_focused(int field);
  // The settings page opened with these values, or closed.
  void open_settings(SettingsForm form);
  void close_settings();

  // ---- Actions the shell also starts on its own
  void set_status(std::string text);
  void close_menus();
  // A switch or the seamless check takes the task slot; the busy text shows until it ends.
  void begin_task(TaskKind kind);

  // ---- Derived
  float& scroll() { return compact ? scroll_compact : scroll_full; }
  float compact_height() const;
  float width_dips() const;
  float height_dips() const;
  LayoutInput layout_input() const;
  LayoutRects rects() const { return layout_rects(layout_input()); }
  int current_index() const;
  const AccountEntry* find(std::string_view id) const;
  AccountEntry* find(std::string_view id);
  // An account's name as the window shows it: masked when masking is on.
  std::string shown_email(const AccountEntry& entry) const;
  std::string shown_label(std::string_view label) const;

  std::vector<AccountEntry> accounts;
  UiSettings settings;

  // Placement as far as the geometry depends on it.
  bool compact = false;
  bool docked = false;
  float full_height = kFullMaxHeight;
  float compact_max = kCompactMaxDefault;
  float scroll_full = 0;
  float scroll_compact = 0;

  // Status line: a busy text, while shown, takes its place and keeps it from expiring.
  std::string status;
  SteadyClock::time_point status_at{};
  std::optional<std::string> busy;

  std::optional<TaskKind> task;
  SeamlessState seamless = SeamlessState::unknown;
  LoginStage login = LoginStage::none;

  // Overlays, menus and the pointer
  Overlay overlay = Overlay::none;
  std::optional<Confirm> confirm;
  std::optional<SettingsPage> settings_page;
  bool update_busy = false;  // the update prompt's download runs
  bool add_menu = false;
  std::optional<PointF> account_menu_at;
  int account_menu_row = -1;
  Hit hover;
  Hit pressed;
  std::optional<ThumbDrag> dragging_thumb;

 private:
  // The parts of a click: on an overlay's card, on a menu or "添加账号", on the window itself.
  // The first two say whether the target was theirs.
  bool card_click(Target target, Effects& out);
  bool menu_click(Target target, Effects& out);
  void window_click(Hit hit, PointF p, const LayoutRects& r, Effects& out);
  bool valid_row(int row) const;
  void ask_switch(int row);
  void ask_delete(int row);
  void confirm_card(Effects& out);
  Effects settings_key(SettingsKey k);

  Clock clock_;
};

}  // namespace varnel
