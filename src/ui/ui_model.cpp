/*
 * Turns the window's input (clicks, wheel, keys, drags) and the results of background tasks and
 * browser logins into state changes plus a list of Effects for the host to carry out. Every
 * handler that hit-tests rebuilds the geometry through rects() from layout_input(), so a click is
 * tested against the layout that is painted. A click goes to card_click, then menu_click, then
 * window_click; the first to claim the target ends the dispatch. The overlay, the two menus, the
 * pending confirmation, the running task and busy text, the status line with its timestamp and one
 * scroll offset per layout are shared by all of them.
 */
#include "ui/ui_model.h"

#include <fmt/format.h>

#include <utility>

#include "ui/ui_text.h"

namespace varnel {

namespace {

constexpr char kAlreadyCurrentText[] = "已经是当前账号";
constexpr char kCurrentNotDeletableText[] = "当前账号不能删除，请先切换到其它账号";

// Builds an Effect with only `what` set; every other field keeps its default.
Effect effect(Do what) {
  Effect e;
  e.what = what;
  return e;
}

// The whole answer of handlers that only need a redraw.
Effects repaint() {
  return {effect(Do::repaint)};
}

// While the slot is taken a switch waits: the check connects, or a switch waits for its turn.
const char* task_running_text(TaskKind kind) {
  return kind == TaskKind::seamless_check ? "连接无感后台" : "等待当前轮完成";
}

// Used by click() to decide whether a click lands inside the open menu or beside it.
bool in_account_menu(Target t) {
  return t == Target::menu_refresh || t == Target::menu_switch || t == Target::menu_delete;
}

bool in_add_menu(Target t) {
  return t == Target::add_register || t == Target::add_browser;
}

}  // namespace

// ---- Events

Effects WindowModel::click(PointF p) {
  // Rebuilt from the current state on each click, so the hit test matches the last painted frame.
  const LayoutRects r = rects();
  const Hit hit = hit_test(r, p);
  // Recorded even when the click only closes a menu; button_up, capture_lost, deactivated and
  // escape clear it.
  pressed = hit;
  // A click beside an open menu only closes it (a second click on "添加账号" too).
  if ((account_menu_at && !in_account_menu(hit.target)) || (add_menu && !in_add_menu(hit.target))) {
    close_menus();
    return repaint();
  }
  // Returns without a repaint: only the close action from the settings is sent.
  if (hit.target == Target::close)
    return close_requested();
  Effects out;
  // The card, menu and window targets do not overlap, so at most one of the three acts.
  if (!card_click(hit.target, out) && !menu_click(hit.target, out))
    window_click(hit, p, r, out);
  // Appended even when no branch acted, so a click always redraws.
  out.push_back(effect(Do::repaint));
  return out;
}

// Claims every card target even when its guard fails, so window_click never sees them.
bool WindowModel::card_click(Target target, Effects& out) {
  switch (target) {
    case Target::card_cancel:
      confirm.reset();
      overlay = Overlay::none;
      return true;
    case Target::card_confirm:
      confirm_card(out);
      return true;
    case Target::login_cancel:
      // Only a waiting login can be cancelled; a click while cancelling sends no second
      // cancel_login.
      if (login == LoginStage::waiting) {
        login = LoginStage::cancelling;
        out.push_back(effect(Do::cancel_login));
        set_status("正在取消登录…");
      }
      return true;
    case Target::settings_cancel:
      out.push_back(effect(Do::close_settings));
      return true;
    case Target::settings_save:
      out.push_back(effect(Do::save_settings));
      return true;
    case Target::check_update:
      out.push_back(effect(Do::check_update));
      return true;
    case Target::close_to_tray:
    case Target::close_to_exit:
      if (settings_page) {
        const bool tray = target == Target::close_to_tray;
        settings_page->form.choice = tray ? CloseAction::tray : CloseAction::exit;
        settings_page->form.focus = tray ? SettingsStop::to_tray : SettingsStop::to_exit;
        out.push_back(effect(Do::focus_settings));
      }
      return true;
    case Target::auto_switch:
      if (settings_page) {
        settings_page->form.auto_switch = !settings_page->form.auto_switch;
        settings_page->form.focus = SettingsStop::auto_switch;
        out.push_back(effect(Do::focus_settings));
      }
      return true;
    case Target::update_skip:
    case Target::update_cancel:
    case Target::update_confirm: {
      // All three update-prompt targets share one effect; `target` tells the host which was
      // clicked.
      Effect e = effect(Do::update_prompt);
      e.target = target;
      out.push_back(e);
      return true;
    }
    default:
      return false;
  }
}

bool WindowModel::menu_click(Target target, Effects& out) {
  // Read before close_menus(), which resets account_menu_row to -1.
  const int row = account_menu_row;
  switch (target) {
    case Target::add:
      // Only reached while the menu is closed: a click on "add" with the menu open was handled in
      // click() and just closed it.
      add_menu = true;
      return true;
    case Target::add_register:
      close_menus();
      out.push_back(effect(Do::register_current));
      return true;
    case Target::add_browser:
      close_menus();
      // A login already in progress leaves the menu closed and starts nothing.
      if (login == LoginStage::none) {
        login = LoginStage::waiting;
        overlay = Overlay::login;
        out.push_back(effect(Do::start_login));
        set_status("已打开浏览器登录页，请完成授权…");
      }
      return true;
    case Target::menu_refresh: {
      close_menus();
      Effect e = effect(Do::refresh_account);
      e.row = row;
      out.push_back(e);
      return true;
    }
    case Target::menu_switch:
      close_menus();
      ask_switch(row);
      return true;
    case Target::menu_delete:
      close_menus();
      ask_delete(row);
      return true;
    default:
      return false;
  }
}

void WindowModel::window_click(Hit hit, PointF p, const LayoutRects& r, Effects& out) {
  switch (hit.target) {
    case Target::dock:
      out.push_back(effect(Do::toggle_dock));
      break;
    case Target::settings:
      // Settings only open when no settings page and no other overlay is showing.
      if (!settings_page && overlay == Overlay::none)
        out.push_back(effect(Do::open_settings));
      break;
    case Target::minimise:
      out.push_back(effect(Do::minimise));
      break;
    case Target::to_compact:
    case Target::to_full: {
      Effect e = effect(Do::switch_layout);
      e.compact = hit.target == Target::to_compact;
      out.push_back(e);
      break;
    }
    case Target::refresh_all:
      out.push_back(effect(Do::refresh_all));
      break;
    case Target::privacy:
      // shown_label() reads this flag, so the repaint appended by click() redraws names masked or
      // plain.
      settings.masked = !settings.masked;
      break;
    case Target::row_switch:
      ask_switch(hit.row);
      break;
    case Target::locate:
      // Does nothing when no account is current (index -1); scroll_to_row keeps the offset inside
      // the range.
      if (const int current = current_index(); current >= 0)
        scroll() = scroll_to_row(compact, accounts.size(), height_dips(), current);
      break;
    case Target::scroll_thumb:
      // The press position and offset are kept so that mouse_move measures from the start of the
      // drag; capture keeps the drag going outside the window until button_up releases it.
      dragging_thumb = ThumbDrag{p.y, scroll()};
      out.push_back(effect(Do::capture_mouse));
      break;
    case Target::scroll_track:
      scroll() = page_scroll(r, scroll(), p);
      break;
    default:  // a row's body and the current card take double and right clicks only
      break;
  }
}

Effects WindowModel::double_click(PointF p) {
  // Double clicks are ignored while an overlay or either menu is open.
  if (overlay != Overlay::none || add_menu || account_menu_at)
    return {};
  const LayoutRects r = rects();
  const Hit hit = hit_test(r, p);
  Effect e = effect(Do::refresh_account);
  // A row's body refreshes that row; in the compact layout the current card refreshes the current
  // account.
  if (hit.target == Target::row)
    e.row = hit.row;
  else if (compact && r.current_card.contains(p))
    e.row = current_index();
  else
    return {};
  return {e};
}

Effects WindowModel::right_click(PointF p) {
  // No menu opens while an overlay shows or a task is busy.
  if (overlay != Overlay::none || busy)
    return {};
  const Hit hit = hit_test(rects(), p);
  if (hit.target == Target::row || hit.target == Target::row_switch) {
    add_menu = false;
    account_menu_at = p;
    account_menu_row = hit.row;
  } else {
    account_menu_at.reset();
    account_menu_row = -1;
  }
  return repaint();
}

Effects WindowModel::wheel(int delta) {
  if (overlay != Overlay::none)
    return {};
  close_menus();
  // Integer division: 240 gives 2 notches, while 60 gives 0 and leaves the offset unchanged;
  // positive deltas lower the offset, moving toward the top.
  const int notches = delta / 120;
  const float step = compact ? kCompactWheelStep : kFullWheelStep;
  scroll() = clamp_scroll(scroll() - static_cast<float>(notches) * step, compact, accounts.size(),
                          height_dips());
  return repaint();
}

Effects WindowModel::mouse_move(PointF p) {
  Effects out;
  if (dragging_thumb) {
    // For example, pressed at y 100 with offset 40 and now at y 130, this asks drag_scroll for 40
    // moved by 30 DIPs.
    scroll() = drag_scroll(rects(), dragging_thumb->start_scroll, p.y - dragging_thumb->start_y);
    out.push_back(effect(Do::repaint));
  }
  const Hit now = hit_test(rects(), p);
  // Hits compare by target and row, so moving between two rows also repaints.
  if (!(now == hover)) {
    hover = now;
    out.push_back(effect(Do::repaint));
  }
  return out;
}

Effects WindowModel::button_up() {
  pressed = {};
  Effects out;
  // release_mouse is sent only when a thumb drag took the capture.
  if (dragging_thumb) {
    dragging_thumb.reset();
    out.push_back(effect(Do::release_mouse));
  }
  out.push_back(effect(Do::repaint));
  return out;
}

Effects WindowModel::capture_lost() {
  // Losing capture matters only during a thumb drag; otherwise nothing changes.
  if (!dragging_thumb)
    return {};
  dragging_thumb.reset();
  pressed = {};
  return repaint();
}

Effects WindowModel::deactivated() {
  close_menus();
  pressed = {};
  return repaint();
}

std::optional<Effects> WindowModel::key(Key k) {
  // On the settings page an empty answer means the key was not used, reported as nullopt so the
  // host handles it.
  if (settings_page) {
    Effects out = settings_key(k);
    if (out.empty())
      return std::nullopt;
    return out;
  }
  // Other keys reach the update prompt only while it is open and no download runs.
  if (overlay != Overlay::update || update_busy)
    return std::nullopt;
  Effect e = effect(Do::update_key);
  switch (k) {
    case Key::tab:
      e.prompt_key = PromptKey::tab;
      break;
    case Key::back_tab:
      e.prompt_key = PromptKey::back_tab;
      break;
    case Key::enter:
      e.prompt_key = PromptKey::enter;
      break;
    case Key::space:
      e.prompt_key = PromptKey::space;
      break;
    case Key::escape:
      e.prompt_key = PromptKey::escape;
      break;
    // Arrows are left to the host.
    case Key::arrow:
      return std::nullopt;
  }
  return Effects{e, effect(Do::repaint)};
}

Effects WindowModel::escape() {
  close_menus();
  pressed = {};
  // Escape always closes the menus but, of the overlays, only the confirmation card.
  if (overlay == Overlay::confirm) {
    confirm.reset();
    overlay = Overlay::none;
  }
  return repaint();
}

Effects WindowModel::close_requested() const {
  return {effect(settings.close_action == CloseAction::exit ? Do::exit : Do::hide_to_tray)};
}

bool WindowModel::expire_status(SteadyClock::time_point now) {
  // Clears the status only when no task is busy and it is older than kStatusLife; true tells the
  // caller to repaint.
  if (busy || status.empty() || now - status_at <= kStatusLife)
    return false;
  status.clear();
  return true;
}

Effects WindowModel::task_event(const TaskEvent& event) {
  // Progress only updates the status; the task stays running.
  if (event.stage == TaskStage::progress) {
    set_status(event.text);
    return repaint();
  }
  // Copied before the reset so the failure text and the reload below know which kind of task
  // ended.
  const std::optional<TaskKind> was = task;
  task.reset();
  busy.reset();
  const bool ok = event.stage == TaskStage::succeeded;
  // Set for either kind of task.
  seamless = ok ? SeamlessState::ready : SeamlessState::unknown;
  if (!ok) {
    set_status(fmt::format("{}：{}", was == TaskKind::seamless_check ? "连接失败" : "切换失败",
                           event.text));
    return repaint();
  }
  Effects out;
  // A switch moved the current login: the list shows it and its figures are read anew.
  if (was == TaskKind::switch_account) {
    out.push_back(effect(Do::reload_accounts));
    out.push_back(effect(Do::refresh_current));
  }
  // The success text goes out as an effect rather than through set_status.
  Effect said = effect(Do::show_status);
  said.text = event.text;
  out.push_back(said);
  out.push_back(effect(Do::repaint));
  return out;
}

Effects WindowModel::login_result(bool ok, const std::string& text) {
  // The login ends either way; the overlay closes only if it is still the login card.
  login = LoginStage::none;
  if (overlay == Overlay::login)
    overlay = Overlay::none;
  if (!ok) {
    set_status(fmt::format("浏览器登录：{}", text));
    return repaint();
  }
  Effect said = effect(Do::show_status);
  // Passed through shown_label so the masked setting applies to the new account's name too.
  said.text = fmt::format("已登录并导入 {}", shown_label(text));
  return {effect(Do::reload_accounts), effect(Do::refresh_unread), said, effect(Do::repaint)};
}

void WindowModel::field_focused(int field) {
  // Fields outside 0 to kSettingsFields - 1 are ignored.
  if (settings_page && field >= 0 && field < kSettingsFields)
    settings_page->form.focus = stop_of_field(field);
}

void WindowModel::open_settings(SettingsForm form) {
  add_menu = false;
  account_menu_at.reset();
  overlay = Overlay::settings;
  settings_page = SettingsPage{form, {}};
}

void WindowModel::close_settings() {
  settings_page.reset();
  if (overlay == Overlay::settings)
    overlay = Overlay::none;
}

// ---- Actions

void WindowModel::set_status(std::string text) {
  status = std::move(text);
  // The timestamp expire_status measures the status's age from.
  status_at = clock_();
}

void WindowModel::close_menus() {
  add_menu = false;
  account_menu_at.reset();
  account_menu_row = -1;
}

void WindowModel::begin_task(TaskKind kind) {
  // busy blocks right clicks and status expiry until task_event clears it together with task.
  task = kind;
  seamless = SeamlessState::connecting;
  busy = kind == TaskKind::switch_account ? "切换中" : "连接无感后台";
}

bool WindowModel::valid_row(int row) const {
  return row >= 0 && static_cast<std::size_t>(row) < accounts.size();
}

void WindowModel::ask_switch(int row) {
  if (!valid_row(row))
    return;
  // While a task runs no card is shown; the status says what is waited for.
  if (task) {
    set_status(task_running_text(*task));
    return;
  }
  const AccountEntry& e = accounts[static_cast<std::size_t>(row)];
  if (e.current) {
    set_status(kAlreadyCurrentText);
    return;
  }
  // Keeps the account's id rather than its row for the confirmation.
  confirm = Confirm{ConfirmKind::switch_account, e.record.id};
  overlay = Overlay::confirm;
}

void WindowModel::ask_delete(int row) {
  if (!valid_row(row))
    return;
  const AccountEntry& e = accounts[static_cast<std::size_t>(row)];
  if (e.current) {
    set_status(kCurrentNotDeletableText);
    return;
  }
  confirm = Confirm{ConfirmKind::delete_account, e.record.id};
  overlay = Overlay::confirm;
}

void WindowModel::confirm_card(Effects& out) {
  // Copied and cleared first so the overlay closes even when nothing was pending.
  const auto c = confirm;
  confirm.reset();
  overlay = Overlay::none;
  if (!c)
    return;
  Effect e;
  e.account_id = c->account_id;
  if (c->kind == ConfirmKind::delete_account) {
    e.what = Do::delete_account;
  } else if (task) {
    set_status(task_running_text(*task));
    return;
  } else {
    e.what = Do::start_switch;
  }
  out.push_back(e);
}

Effects WindowModel::settings_key(SettingsKey k) {
  // Requires settings_page to be set; key() only calls this when it is.
  switch (settings_page_key(settings_page->form, k)) {
    case SettingsAction::pass:
      return {};
    case SettingsAction::redraw:
      return repaint();
    case SettingsAction::focus:
      return {effect(Do::focus_settings)};
    case SettingsAction::save:
      return {effect(Do::save_settings)};
    case SettingsAction::close:
      return {effect(Do::close_settings)};
  }
  return {};
}

// ---- Derived

float WindowModel::compact_height() const {
  // Three accounts give 270 + 3 × 92 = 546 DIPs, if compact_max allows it.
  return varnel::compact_height(accounts.size(), compact_max);
}

float WindowModel::width_dips() const {
  return compact ? kCompactWidth : kFullWidth;
}

float WindowModel::height_dips() const {
  return compact ? compact_height() : full_height;
}

LayoutInput WindowModel::layout_input() const {
  LayoutInput in;
  in.compact = compact;
  in.width = width_dips();
  in.height = height_dips();
  in.accounts = accounts.size();
  in.current = current_index();
  // Each layout keeps its own offset.
  in.scroll = compact ? scroll_compact : scroll_full;
  in.overlay = overlay;
  in.add_menu = add_menu;
  in.account_menu = account_menu_at;
  in.docked = docked;
  in.update_busy = update_busy;
  return in;
}

int WindowModel::current_index() const {
  // The first entry marked current wins; -1 when none is.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (accounts[i].current)
      return static_cast<int>(i);
  }
  return -1;
}

const AccountEntry* WindowModel::find(std::string_view id) const {
  for (const auto& e : accounts) {
    if (e.record.id == id)
      return &e;
  }
  return nullptr;
}

AccountEntry* WindowModel::find(std::string_view id) {
  // Shares the const lookup instead of repeating it.
  return const_cast<AccountEntry*>(std::as_const(*this).find(id));
}

std::string WindowModel::shown_email(const AccountEntry& entry) const {
  return shown_label(account_label(entry.record));
}

std::string WindowModel::shown_label(std::string_view label) const {
  return settings.masked ? masked_email(label) : std::string(label);
}

}  // namespace varnel
