// The window: start-up, the window procedure, the timer's periodic work, the tray icon and the
// user actions. All window state lives on the UI thread; background work (usage queries, the
// switch, the seamless check, the browser login) hands its results back over channels that the
// timer and WM_APP+1 drain.
#include <windows.h>
// The lean windows.h leaves out what the COM headers need.
#include <ole2.h>
#include <windowsx.h>

#include <fmt/format.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "connect_flow.h"
#include "switch_client.h"
#include "sys/calendar.h"
#include "sys/env.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/win_util.h"
#include "ui.h"
#include "ui_text.h"
#include "ui_window.h"
#include "update.h"

namespace varnel {

void set_status(WindowState& s, std::string text) {
  // tick clears this text once kStatusLife has passed and no task is busy.
  s.status = std::move(text);
  s.status_at = SteadyClock::now();
  // reload_accounts can set a status in run_window before the window exists, so the repaint waits
  // for a handle.
  if (s.hwnd)
    InvalidateRect(s.hwnd, nullptr, FALSE);
}

Status save_window_settings(WindowState& s, const UiSettings& settings) {
  // The caller's settings are saved with the layout record of the panel now in use taken from the
  // window; the other panel's record is saved as given. s.settings itself is not changed here.
  UiSettings out = settings;
  LayoutRecord& current = s.compact ? out.compact_panel : out.full_panel;
  current = current_layout_record(s, current);
  return save_ui_settings(out);
}

namespace {

using namespace std::chrono_literals;

// kTrayId names the icon for both NIM_ADD and NIM_DELETE. kTrayExit is the command id that
// TrackPopupMenu returns for the exit item.
constexpr UINT kTrayId = 1;
constexpr UINT kTrayExit = 1;
constexpr auto kStatusLife = 4s;
constexpr auto kFirstSeamlessCheck = 1500ms;

constexpr char kSwitchingText[] = "正在连接无感后台，窗口保持打开…";
constexpr char kNoAccountsText[] = "还没有账号";

WindowState* state_of(HWND hwnd) {
  // The pointer is stored at WM_NCCREATE, so messages that arrive before then see null.
  return reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void repaint(WindowState& s) {
  if (s.hwnd)
    InvalidateRect(s.hwnd, nullptr, FALSE);
}

void close_menus(WindowState& s) {
  s.add_menu = false;
  s.account_menu_at.reset();
  // A row of -1 means no account menu is open.
  s.account_menu_row = -1;
}

AccountEntry* find_entry(WindowState& s, std::string_view id) {
  // The returned pointer points into s.accounts and is valid only until reload_accounts replaces
  // the vector.
  for (auto& e : s.accounts) {
    if (e.record.id == id)
      return &e;
  }
  return nullptr;
}

AccountRefreshLookup lookup_in(WindowState& s) {
  // The lambda holds s by reference and returns pointers into the current account list, so the
  // tracker always updates the live entries.
  return [&s](std::string_view id) -> AccountRefresh* {
    AccountEntry* e = find_entry(s, id);
    return e ? &e->refresh : nullptr;
  };
}

// ---- Accounts

void clamp_scrolls(WindowState& s) {
  // This is called whenever the account count or a height may have changed, so neither panel's
  // scroll points past its content.
  s.scroll_full = clamp_scroll(s.scroll_full, false, s.accounts.size(), s.full_height);
  s.scroll_compact = clamp_scroll(s.scroll_compact, true, s.accounts.size(), s.compact_height());
}

// Reads the index and the saved credentials again; figures already shown are kept.
void reload_accounts(WindowState& s) {
  close_menus(s);
  // Data paths are resolved once and kept. On failure they stay empty, and actions that need them
  // check s.paths and return.
  if (!s.paths) {
    auto paths = resolve_data_paths();
    if (!paths) {
      set_status(s, fmt::format("读取数据目录失败：{}", paths.error().to_string()));
      return;
    }
    s.paths = *paths;
  }
  auto index = load_index(s.paths->data_home);
  if (!index) {
    set_status(s, fmt::format("读取账号列表失败：{}", index.error().to_string()));
    return;
  }
  // The login Codex really uses decides "current"; the index's note of it is the fallback
  // when the Codex home cannot be read.
  std::optional<std::string> current = index->active;
  if (auto live = read_active_credential(s.paths->codex_home))
    current = live->identity.account_id;

  std::vector<AccountEntry> fresh;
  for (const auto& record : index->accounts) {
    AccountEntry entry;
    entry.record = record;
    // A missing or unparsable credential leaves identity empty, and request_for then sends the
    // request without paths.
    if (auto bytes = sys::read_file(saved_credential_path(s.paths->data_home, record.id))) {
      if (auto identity = parse_credential(*bytes))
        entry.identity = *identity;
    }
    // s.accounts still holds the old list here, so figures and refresh state carry over by id. A
    // new account starts blank.
    if (const AccountEntry* old = find_entry(s, record.id))
      entry.refresh = old->refresh;
    // With no current account known this comparison is false for every row.
    entry.current = current == record.id;
    fresh.push_back(std::move(entry));
  }
  s.accounts = std::move(fresh);
  clamp_scrolls(s);
  fit_compact_height(s);
  if (s.accounts.empty())
    set_status(s, kNoAccountsText);
  repaint(s);
}

// ---- Refresh

RefreshRequest request_for(const WindowState& s, const AccountEntry& e) {
  RefreshRequest r{e.record.id, std::nullopt};
  // Without a readable saved credential there is nothing to query with.
  if (s.paths && e.identity)
    r.paths = *s.paths;
  return r;
}

void queue_refresh(WindowState& s, const std::vector<RefreshRequest>& requests, std::string text) {
  // The tracker may return a status text; the repaint happens anyway so the refreshing marks show.
  auto status = s.tracker.queue(requests, text, lookup_in(s), s.refresh.get());
  if (status)
    set_status(s, *status);
  repaint(s);
}

void refresh_account(WindowState& s, int index) {
  // An out-of-range index is ignored. This covers current_index() returning -1 when no account is
  // current.
  if (index < 0 || static_cast<std::size_t>(index) >= s.accounts.size())
    return;
  const AccountEntry& e = s.accounts[static_cast<std::size_t>(index)];
  // Refreshing the current account by hand also restarts its periodic timer.
  if (e.current)
    s.last_current_refresh = SteadyClock::now();
  queue_refresh(s, {request_for(s, e)}, refresh_account_text(s.shown_email(e)));
}

void refresh_all(WindowState& s) {
  // Both timers restart so periodic_refresh_due does not fire again right after a full refresh.
  s.last_all_refresh = s.last_current_refresh = SteadyClock::now();
  std::vector<RefreshRequest> requests;
  for (const auto& e : s.accounts)
    requests.push_back(request_for(s, e));
  queue_refresh(s, requests, std::string(kRefreshAllText));
}

void refresh_by_id(WindowState& s, std::string_view id) {
  for (std::size_t i = 0; i < s.accounts.size(); ++i) {
    if (s.accounts[i].record.id == id)
      refresh_account(s, static_cast<int>(i));
  }
}

bool collect_refresh(WindowState& s) {
  if (!s.refresh)
    return false;
  auto applied = collect_results(*s.refresh, s.tracker, lookup_in(s), s.busy.has_value());
  if (applied.status)
    set_status(s, *applied.status);
  return applied.changed;
}

// ---- Switch and the seamless check: one background task at a time

template <class Work>
void start_task(WindowState& s, bool is_check, Work work) {
  auto channel = std::make_shared<Channel<TaskEvent>>();
  // The new channel replaces s.task. Callers check s.task first (ask_switch, confirm, tick), which
  // keeps one task running at a time.
  s.task = channel;
  s.task_is_check = is_check;
  s.seamless = SeamlessState::connecting;
  const HWND hwnd = s.hwnd;
  // The thread is detached and holds only the channel and the window handle, never the state. Each
  // event is followed by kMsgResults so the window drains it without waiting for the next tick.
  std::thread([channel, hwnd, work = std::move(work)] {
    const auto post = [&](TaskEvent event) {
      channel->send(std::move(event));
      PostMessageW(hwnd, kMsgResults, 0, 0);
    };
    work(post);
  }).detach();
  repaint(s);
}

void start_switch(WindowState& s, const std::string& account_id) {
  s.busy = "切换中";
  set_status(s, kSwitchingText);
  const DataPaths paths = *s.paths;
  // The shared stopping flag lets the switch notice when the window is closing;
  // finish_background_work sets it.
  start_task(s, false, [paths, account_id, stopping = s.stopping](const auto& post) {
    auto result = window_switch(
        paths, account_id,
        [&](std::string_view text) {
          // Progress messages go out as events that are not done. The final event below marks done
          // and carries success or the error text.
          post({false, false, std::string(text)});
        },
        [&] { return stopping->load(); });
    post(result ? TaskEvent{true, true, *result}
                : TaskEvent{true, false, result.error().to_string()});
  });
}

void start_seamless_check(WindowState& s) {
  s.busy = "连接无感后台";
  // The scheduled time is cleared so tick does not start the same check again.
  s.seamless_check_at.reset();
  const DataPaths paths = *s.paths;
  start_task(s, true, [paths](const auto& post) {
    auto result = check_seamless_ready(paths);
    post(result ? TaskEvent{true, true, *result}
                : TaskEvent{true, false, result.error().to_string()});
  });
}

bool collect_task(WindowState& s) {
  bool changed = false;
  TaskEvent event;
  // The deadline is now, so this drains only events already queued and never blocks. Once the
  // final event resets s.task, the loop ends.
  while (s.task && s.task->receive_until(SteadyClock::now(), event) == Receive::value) {
    changed = true;
    if (!event.done) {
      set_status(s, event.text);
      continue;
    }
    const bool was_check = s.task_is_check;
    s.task.reset();
    s.busy.reset();
    // Both a switch and a check leave the seamless state ready on success and unknown on failure.
    s.seamless = event.ok ? SeamlessState::ready : SeamlessState::unknown;
    if (!event.ok) {
      set_status(s, fmt::format("{}：{}", was_check ? "连接失败" : "切换失败", event.text));
      continue;
    }
    // A switch moved the current login: the list shows it and its figures are read anew.
    if (!was_check) {
      reload_accounts(s);
      refresh_account(s, s.current_index());
    }
    set_status(s, event.text);
  }
  return changed;
}

// ---- The running bridges' status

void start_poll(WindowState& s) {
  auto channel = std::make_shared<Channel<std::vector<SessionSighting>>>();
  // s.poll stays set until collect_poll takes the result, and tick starts no new poll while it is
  // set.
  s.poll = channel;
  const HWND hwnd = s.hwnd;
  std::thread([channel, hwnd, paths = *s.paths] {
    channel->send(poll_sessions(paths));
    PostMessageW(hwnd, kMsgResults, 0, 0);
  }).detach();
}

// Tells of an automatic switch (reloading the list, whose current account moved) and takes the
// figures the bridges reported where they are newer than the window's own.
bool collect_poll(WindowState& s) {
  std::vector<SessionSighting> sessions;
  // If no result has arrived yet, the channel is kept for a later drain.
  if (!s.poll || s.poll->receive_until(SteadyClock::now(), sessions) != Receive::value)
    return false;
  s.poll.reset();
  bool changed = false;
  const auto switches = new_auto_switches(s.seen_switches, sessions);
  if (!switches.empty()) {
    // Only the latest automatic switch is reported. The list is reloaded only when that switch
    // names a target account.
    const AutoSwitchRecord& last = switches.back();
    if (last.to)
      reload_accounts(s);
    set_status(s, auto_switch_text(last, [&s](std::string_view id) {
                 if (const AccountEntry* e = find_entry(s, id))
                   return s.shown_email(*e);
                 // An id that is not in the list is shown masked or raw, following the privacy
                 // setting.
                 return s.settings.masked ? masked_email(id) : std::string(id);
               }));
    changed = true;
  }
  const auto now = static_cast<std::int64_t>(sys::unix_now());
  for (const SessionSighting& session : sessions) {
    if (!session.report || !session.report->usage)
      continue;
    const ReportedUsage& usage = *session.report->usage;
    AccountEntry* e = find_entry(s, usage.account);
    if (!e || !take_reported_usage(e->refresh, usage))
      continue;
    changed = true;
    // The report counts as the current account's refresh, made when the back end sent it.
    if (e->current) {
      // The report's age is the wall-clock difference, moved onto the steady clock. If now is 1000
      // and usage.at is 990, read_at is 10 s ago; a future timestamp counts as age 0.
      const auto read_at =
          SteadyClock::now() - std::chrono::seconds(std::max<std::int64_t>(0, now - usage.at));
      // std::max keeps the later time, so an older report never moves the timer back.
      s.last_current_refresh = std::max(s.last_current_refresh, read_at);
    }
  }
  return changed;
}

// ---- On the way out

// With the window gone: a browser login is cancelled (its child ends and its folder goes), an
// update download stops and removes its file, and a switch that has closed Codex Desktop opens it
// again before it ends. Each wait is bounded; what still runs after it ends with the process.
void finish_background_work(WindowState& s) {
  s.stopping->store(true);
  // The login and update waits share this one 10 s deadline. Together they never wait more than 10
  // s.
  const auto short_wait = SteadyClock::now() + std::chrono::seconds(10);
  if (s.login) {
    s.login->cancel = true;
    LoginOutcome outcome;
    (void)s.login->outcome.receive_until(short_wait, outcome);
  }
  TaskEvent event;
  if (s.update.preparing)
    (void)s.update.preparing->receive_until(short_wait, event);
  // Closing Desktop, starting it again and its bridge answering take well under a minute.
  const auto long_wait = SteadyClock::now() + std::chrono::seconds(60);
  // Progress events are skipped. The loop ends at the final event, at the deadline, or when no
  // task exists.
  while (s.task && s.task->receive_until(long_wait, event) == Receive::value && !event.done) {
  }
}

// ---- Browser login

void start_login(WindowState& s) {
  // One browser login at a time. browser_login writes the outcome into the task and watches its
  // cancel flag, which finish_background_work and the cancel button set.
  if (s.login)
    return;
  auto task = std::make_shared<LoginTask>();
  s.login = task;
  const HWND hwnd = s.hwnd;
  std::thread([task, hwnd] {
    browser_login(task->outcome, task->cancel);
    PostMessageW(hwnd, kMsgResults, 0, 0);
  }).detach();
  s.overlay = Overlay::login;
  set_status(s, "已打开浏览器登录页，请完成授权…");
}

bool collect_login(WindowState& s) {
  if (!s.login)
    return false;
  LoginOutcome outcome;
  if (s.login->outcome.receive_until(SteadyClock::now(), outcome) != Receive::value)
    return false;
  // The outcome is taken once, and clearing s.login allows a new login.
  s.login.reset();
  if (s.overlay == Overlay::login)
    s.overlay = Overlay::none;
  if (!outcome.ok) {
    set_status(s, fmt::format("浏览器登录：{}", outcome.text));
    return true;
  }
  reload_accounts(s);
  // Only accounts with no figures that are not already refreshing are queued, which picks up the
  // newly imported account.
  for (std::size_t i = 0; i < s.accounts.size(); ++i) {
    if (!s.accounts[i].refresh.usage && !s.accounts[i].refresh.refreshing)
      refresh_account(s, static_cast<int>(i));
  }
  set_status(s, fmt::format("已登录并导入 {}",
                            s.settings.masked ? masked_email(outcome.text) : outcome.text));
  return true;
}

// ---- Actions

void register_current(WindowState& s) {
  // Without paths, reload_accounts tries to resolve them and reports any failure; nothing is
  // registered on this call.
  if (!s.paths) {
    reload_accounts(s);
    return;
  }
  auto record = register_current_login(*s.paths);
  if (!record) {
    set_status(s, fmt::format("登记失败：{}", record.error().to_string()));
    return;
  }
  reload_accounts(s);
  refresh_by_id(s, record->id);
  const std::string label = account_label(*record);
  set_status(s, fmt::format("已登记 {}", s.settings.masked ? masked_email(label) : label));
}

void delete_account(WindowState& s, const std::string& id) {
  if (!s.paths)
    return;
  // The index entry goes first. The two known refusals are shown as they are, and any other error
  // gets a prefix.
  if (auto removed = remove_account(s.paths->data_home, id); !removed) {
    const std::string why = removed.error().to_string();
    const bool plain = why == kNoSuchAccount || why == kActiveNotRemovable;
    set_status(s, plain ? why : fmt::format("删除失败：{}", why));
    return;
  }
  // The saved credential is removed only after the index drop succeeds. The list is reloaded
  // either way, and a failure to delete the file becomes the status.
  auto deleted = delete_saved_credential(s.paths->data_home, id);
  reload_accounts(s);
  set_status(s, deleted ? std::string("已删除该账号") : deleted.error().to_string());
}

void ask_switch(WindowState& s, int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= s.accounts.size())
    return;
  // A switch is refused while any task runs, whether a switch or a seamless check.
  if (s.task) {
    set_status(s, s.task_is_check ? "连接无感后台" : "等待当前轮完成");
    return;
  }
  const AccountEntry& e = s.accounts[static_cast<std::size_t>(row)];
  if (e.current) {
    set_status(s, "已经是当前账号");
    return;
  }
  // The switch itself starts in confirm() after the card is accepted.
  s.confirm = Confirm{false, e.record.id};
  s.overlay = Overlay::confirm;
}

void ask_delete(WindowState& s, int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= s.accounts.size())
    return;
  const AccountEntry& e = s.accounts[static_cast<std::size_t>(row)];
  if (e.current) {
    set_status(s, "当前账号不能删除，请先切换到其它账号");
    return;
  }
  // The delete waits for the confirm card the same way.
  s.confirm = Confirm{true, e.record.id};
  s.overlay = Overlay::confirm;
}

void confirm(WindowState& s) {
  // The card is copied and cleared first, so the overlay closes whatever happens next.
  const auto c = s.confirm;
  s.confirm.reset();
  s.overlay = Overlay::none;
  if (!c || !s.paths)
    return;
  if (c->is_delete)
    delete_account(s, c->account_id);
  else if (s.task)
    set_status(s, s.task_is_check ? "连接无感后台" : "等待当前轮完成");
  else
    start_switch(s, c->account_id);
}

void hide_to_tray(WindowState& s) {
  close_settings(s);
  close_menus(s);
  // A running slide is dropped and the main timer is set back to kTickMs. SetTimer with the same
  // id replaces the interval.
  if (s.slide) {
    s.slide.reset();
    SetTimer(s.hwnd, kTimerMain, kTickMs, nullptr);
  }
  s.hover = s.pressed = {};
  s.dragging_thumb = false;
  // Releasing capture ends any scroll-thumb drag that was in progress.
  ReleaseCapture();
  ShowWindow(s.hwnd, SW_HIDE);
  const LONG_PTR ex = GetWindowLongPtrW(s.hwnd, GWL_EXSTYLE);
  // The tool-window style takes the button off the taskbar while the window is hidden.
  SetWindowLongPtrW(s.hwnd, GWL_EXSTYLE, (ex & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW);
  s.hidden_to_tray = true;
}

void show_window(WindowState& s) {
  s.hidden_to_tray = false;
  s.slide.reset();
  SetTimer(s.hwnd, kTimerMain, kTickMs, nullptr);
  // A docked panel slides in rather than being shown in place, and keep stops it sliding away
  // before the cursor has visited.
  if (s.docked) {
    // Shown on purpose: it stays in view until the cursor has been over it once.
    if (IsIconic(s.hwnd))
      ShowWindow(s.hwnd, SW_RESTORE);
    s.keep = true;
    s.shown = IsWindowVisible(s.hwnd) != FALSE;
    slide_in(s);
    return;
  }
  const LONG_PTR ex = GetWindowLongPtrW(s.hwnd, GWL_EXSTYLE);
  // The styles are swapped back so the taskbar button returns.
  SetWindowLongPtrW(s.hwnd, GWL_EXSTYLE, (ex & ~WS_EX_TOOLWINDOW) | WS_EX_APPWINDOW);
  ShowWindow(s.hwnd, IsIconic(s.hwnd) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(s.hwnd);
  repaint(s);
}

void close_requested(WindowState& s) {
  if (s.settings.close_action == CloseAction::exit)
    DestroyWindow(s.hwnd);
  else
    hide_to_tray(s);
}

void click(WindowState& s, PointF p) {
  const LayoutRects rects = s.rects();
  const Hit hit = hit_test(rects, p);
  s.pressed = hit;
  // pressed drives the pressed look until WM_LBUTTONUP clears it.
  const bool in_account_menu = hit.target == Target::menu_refresh ||
                               hit.target == Target::menu_switch ||
                               hit.target == Target::menu_delete;
  const bool in_add_menu = hit.target == Target::add_register || hit.target == Target::add_browser;
  // A click beside an open menu only closes it (a second click on "添加账号" too).
  if ((s.account_menu_at && !in_account_menu) || (s.add_menu && !in_add_menu)) {
    close_menus(s);
    repaint(s);
    return;
  }
  switch (hit.target) {
    case Target::none:
    case Target::row:
    case Target::current_card:
      break;
    case Target::check_update:
      check_for_update_by_hand(s);
      break;
    case Target::update_skip:
    case Target::update_cancel:
    case Target::update_confirm:
      update_prompt_click(s, hit.target);
      break;
    case Target::dock:
      if (s.docked)
        undock(s);
      else
        dock(s);
      break;
    case Target::settings:
      open_settings(s);
      break;
    case Target::settings_cancel:
      close_settings(s);
      break;
    case Target::settings_save:
      save_settings_page(s);
      break;
    case Target::close_to_tray:
      select_close_action(s, CloseAction::tray);
      break;
    case Target::close_to_exit:
      select_close_action(s, CloseAction::exit);
      break;
    case Target::auto_switch:
      toggle_auto_switch(s);
      break;
    case Target::minimise:
      ShowWindow(s.hwnd, SW_MINIMIZE);
      break;
    case Target::close:
      close_requested(s);
      // This returns without a repaint because DestroyWindow may already have run.
      return;
    case Target::to_compact:
      switch_layout(s, true);
      break;
    case Target::to_full:
      switch_layout(s, false);
      break;
    case Target::refresh_all:
      refresh_all(s);
      break;
    case Target::privacy:
      // Masking changes only in memory here. WM_DESTROY saves s.settings, which keeps it.
      s.settings.masked = !s.settings.masked;
      break;
    case Target::add:
      s.add_menu = true;
      break;
    case Target::add_register:
      close_menus(s);
      register_current(s);
      break;
    case Target::add_browser:
      close_menus(s);
      start_login(s);
      break;
    case Target::menu_refresh:
    case Target::menu_switch:
    case Target::menu_delete: {
      const int row = s.account_menu_row;
      close_menus(s);
      if (hit.target == Target::menu_refresh)
        refresh_account(s, row);
      else if (hit.target == Target::menu_switch)
        ask_switch(s, row);
      else
        ask_delete(s, row);
      break;
    }
    case Target::row_switch:
      ask_switch(s, hit.row);
      break;
    case Target::card_cancel:
      s.confirm.reset();
      s.overlay = Overlay::none;
      break;
    case Target::card_confirm:
      confirm(s);
      break;
    case Target::login_cancel:
      if (s.login && !s.login->cancel) {
        s.login->cancel = true;
        set_status(s, "正在取消登录…");
      }
      break;
    case Target::locate:
      if (const int current = s.current_index(); current >= 0)
        s.scroll() = scroll_to_row(s.compact, s.accounts.size(), s.height_dips(), current);
      break;
    case Target::scroll_thumb:
      s.dragging_thumb = true;
      s.drag_start_y = p.y;
      s.drag_start_scroll = s.scroll();
      // Capture keeps mouse moves coming while the cursor is outside the window, until
      // WM_LBUTTONUP ends the drag.
      SetCapture(s.hwnd);
      break;
    case Target::scroll_track:
      // A click on the track pages the list toward the click point.
      s.scroll() = page_scroll(rects, s.scroll(), p);
      break;
  }
  repaint(s);
}

// ---- Periodic work

void tick(WindowState& s) {
  const auto now = SteadyClock::now();
  // update_tick may hand over to the updater and destroy the window, so the IsWindow check stops
  // further work on a dead handle.
  bool changed = update_tick(s);
  if (!IsWindow(s.hwnd))
    return;  // an update was prepared: the program ends for the updater
  // Each collect call comes before `|| changed`, so every one runs on each tick and none is
  // short-circuited.
  changed = collect_login(s) || changed;
  changed = collect_refresh(s) || changed;
  changed = collect_task(s) || changed;
  changed = collect_poll(s) || changed;

  if (!s.poll && s.paths && now >= s.next_poll) {
    // The next poll time moves on even when no session file exists, so the file check also runs
    // only once per kSessionPollEvery.
    s.next_poll = now + kSessionPollEvery;
    if (any_session_file(s.paths->data_home))
      start_poll(s);
  }

  // The seamless check waits until nothing is busy, no task or overlay is open and the scheduled
  // time has passed.
  if (!s.busy && !s.task && s.paths && s.overlay == Overlay::none && s.seamless_check_at &&
      now >= *s.seamless_check_at)
    start_seamless_check(s);

  switch (periodic_refresh_due(now, s.last_all_refresh, s.last_current_refresh,
                               static_cast<int>(s.settings.all_minutes),
                               static_cast<int>(s.settings.active_minutes))) {
    case PeriodicRefresh::all_accounts:
      refresh_all(s);
      break;
    case PeriodicRefresh::current_account:
      s.last_current_refresh = now;
      refresh_account(s, s.current_index());
      break;
    case PeriodicRefresh::none:
      break;
  }

  // A status is kept while a task is busy, so its progress text stays visible.
  if (!s.busy && !s.status.empty() && now - s.status_at > kStatusLife) {
    s.status.clear();
    changed = true;
  }

  if (changed)
    repaint(s);
  // Slide animation, hover and cursor-following are skipped while the window is hidden or
  // minimised.
  if (s.hidden_to_tray || IsIconic(s.hwnd))
    return;
  if (s.slide) {
    advance_slide(s);
    return;
  }
  if (s.hover.target != Target::none) {
    POINT cursor;
    RECT window;
    // No mouse-leave tracking is used, so the hover is dropped here once the cursor is outside the
    // window rectangle.
    if (GetCursorPos(&cursor) && GetWindowRect(s.hwnd, &window) && !PtInRect(&window, cursor)) {
      s.hover = {};
      repaint(s);
    }
  }
  follow_cursor(s);
}

// ---- Tray

void add_tray_icon(WindowState& s) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = s.hwnd;
  data.uID = kTrayId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kMsgTray;
  data.hIcon = reinterpret_cast<HICON>(GetClassLongPtrW(s.hwnd, GCLP_HICON));
  // The tip buffer holds 128 wide characters and is zero-filled, so copying at most 127 always
  // leaves a terminator.
  wcsncpy(data.szTip, L"Varnel", 127);
  Shell_NotifyIconW(NIM_ADD, &data);
}

void remove_tray_icon(WindowState& s) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = s.hwnd;
  data.uID = kTrayId;
  Shell_NotifyIconW(NIM_DELETE, &data);
}

void tray_event(WindowState& s, UINT event) {
  if (event == WM_RBUTTONUP) {
    HMENU menu = CreatePopupMenu();
    if (!menu)
      return;
    AppendMenuW(menu, MF_STRING, kTrayExit, L"退出");
    POINT at;
    GetCursorPos(&at);
    // The window comes forward before the menu opens so the popup closes when the user clicks
    // elsewhere. TPM_RETURNCMD returns the chosen id instead of posting WM_COMMAND.
    SetForegroundWindow(s.hwnd);
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD, at.x, at.y, 0, s.hwnd, nullptr));
    DestroyMenu(menu);
    if (chosen == kTrayExit)
      DestroyWindow(s.hwnd);
  } else if (event == WM_LBUTTONUP) {
    // A left click shows the window when it is hidden, minimised or invisible, and hides it to the
    // tray otherwise.
    if (s.hidden_to_tray || IsIconic(s.hwnd) || !IsWindowVisible(s.hwnd))
      show_window(s);
    else
      hide_to_tray(s);
  }
}

// ---- Window procedure

PointF dips(const WindowState& s, LPARAM lp) {
  // GET_X_LPARAM keeps the sign, which matters for coordinates left of or above the window while
  // the mouse is captured. At scale 1.5, 150 px becomes 100 DIPs.
  return {static_cast<float>(GET_X_LPARAM(lp)) / s.scale,
          static_cast<float>(GET_Y_LPARAM(lp)) / s.scale};
}

void shadow_follows(WindowState& s) {
  if (auto synced = sync_shadow(s); !synced)
    set_status(s, fmt::format("窗口阴影绘制失败：{}", synced.error().to_string()));
}

LRESULT hit_test_frame(WindowState& s, LPARAM lp) {
  if (!IsWindowVisible(s.hwnd))
    return HTCLIENT;
  POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  ScreenToClient(s.hwnd, &pt);
  const PointF p{static_cast<float>(pt.x) / s.scale, static_cast<float>(pt.y) / s.scale};
  // While sliding or hidden at the dock edge the whole window is client area, so it can neither be
  // dragged nor resized.
  if (s.slide || (s.docked && !s.shown))
    return HTCLIENT;
  // Only the undocked full panel resizes, and only vertically, through 5-DIP bands at the top and
  // bottom.
  if (!s.compact && !s.docked) {
    if (p.y < 5)
      return HTTOP;
    if (p.y >= s.height_dips() - 5)
      return HTBOTTOM;
  }
  // Empty header space with no overlay open acts as the caption, so dragging it moves the
  // frameless window.
  if (p.y < kHeaderHeight && s.overlay == Overlay::none &&
      hit_test(s.rects(), p).target == Target::none)
    return HTCAPTION;
  return HTCLIENT;
}

void sizing(WindowState& s, WPARAM edge, RECT& r) {
  MINMAXINFO info{};
  fill_min_max(s, info);
  const LONG width = info.ptMinTrackSize.x;
  // The width is fixed to the minimum track width and only the height can change.
  const LONG height = std::clamp(r.bottom - r.top, info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
  r.right = r.left + width;
  // The edge that is not being dragged stays put. Dragging the top with bottom 800 and a clamped
  // height of 600 gives top 200.
  if (edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT)
    r.top = r.bottom - height;
  else
    r.bottom = r.top + height;
}

void moving(WindowState& s, RECT& r) {
  const RECT work = s.docked ? s.dock_work : work_area_of(s.hwnd);
  const LONG w = r.right - r.left, h = r.bottom - r.top;
  // The window is held inside the work area horizontally; if it is wider than the work area, its
  // left edge stays at work.left.
  const LONG left = std::clamp(r.left, work.left, std::max(work.left, work.right - w));
  // A docked panel moves along the edge only.
  const LONG top = s.docked ? work.top : std::max(std::min(r.top, work.bottom - h), work.top - h);
  OffsetRect(&r, left - r.left, top - r.top);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    // run_window passes the state as the create parameter. Storing it here lets every later
    // message find it through state_of.
    auto* s = static_cast<WindowState*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    s->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  WindowState* sp = state_of(hwnd);
  if (!sp)
    return DefWindowProcW(hwnd, msg, wp, lp);
  WindowState& s = *sp;
  switch (msg) {
    case WM_DESTROY:
      KillTimer(hwnd, kTimerMain);
      if (s.shadow) {
        DestroyWindow(s.shadow);
        s.shadow = nullptr;
      }
      // The settings page is dropped without saving. Only s.settings, together with the layout, is
      // written below.
      close_settings(s);
      // A failure has nowhere to be shown: the window is going away.
      (void)save_window_settings(s, s.settings);
      remove_tray_icon(s);
      // The quit message ends the message loop in run_window.
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      // A minimised window skips the layout work. Its reported size is not a real panel height.
      if (wp == SIZE_MINIMIZED) {
        drop_target(s);
        return 0;
      }
      // The full panel's height is remembered in DIPs from the client height and clamped to its
      // limits. At scale 1.25, 900 px becomes 720.
      if (!s.compact && HIWORD(lp) > 0)
        s.full_height = std::clamp(std::round(static_cast<float>(HIWORD(lp)) / s.scale),
                                   kFullMinHeight, kFullMaxHeight);
      clamp_scrolls(s);
      layout_settings(s);
      return 0;
    case WM_MOVE:
      track_docked_x(s);
      return 0;
    case WM_ACTIVATE:
    case WM_WINDOWPOSCHANGED: {
      // The shadow is synced only after default handling has applied the new position or
      // activation.
      const LRESULT result = DefWindowProcW(hwnd, msg, wp, lp);
      shadow_follows(s);
      return result;
    }
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, RGB(0x24, 0x28, 0x24));
      SetBkColor(dc, RGB(0xFF, 0xFF, 0xFF));
      // The edit fields draw dark text on white. A stock brush needs no freeing.
      return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    }
    case WM_COMMAND:
      // A click into a settings field makes it the focus stop.
      if (HIWORD(wp) == EN_SETFOCUS && s.settings_page && LOWORD(wp) >= 200 &&
          LOWORD(wp) < 200 + kSettingsFields)
        s.settings_page->form.focus = stop_of_field(LOWORD(wp) - 200);
      return 0;
    case WM_PAINT:
      paint(s);
      return 0;
    case WM_CLOSE:
      close_requested(s);
      return 0;
    // Erasing is skipped because paint covers the whole client area.
    case WM_ERASEBKGND:
    case WM_NCACTIVATE:
      return 1;
    case WM_ACTIVATEAPP:
      // When the app loses activation, open menus and the pressed look are dropped.
      if (!wp) {
        close_menus(s);
        s.pressed = {};
        repaint(s);
      }
      return 0;
    case WM_KEYDOWN:
      // Escape here closes only menus and the confirm card. On the settings page, Escape is taken
      // earlier by settings_key in the message loop.
      if (wp == VK_ESCAPE) {
        close_menus(s);
        s.pressed = {};
        if (s.overlay == Overlay::confirm) {
          s.confirm.reset();
          s.overlay = Overlay::none;
        }
        repaint(s);
      }
      return 0;
    case WM_SETCURSOR:
      // Over the client area the cursor becomes a hand above clickable targets. Elsewhere, default
      // handling shows the resize cursors.
      if (LOWORD(lp) == HTCLIENT) {
        POINT pt;
        GetCursorPos(&pt);
        ScreenToClient(hwnd, &pt);
        const PointF p{static_cast<float>(pt.x) / s.scale, static_cast<float>(pt.y) / s.scale};
        SetCursor(LoadCursorW(nullptr, hand_cursor_at(s.rects(), p) ? IDC_HAND : IDC_ARROW));
        return TRUE;
      }
      break;
    case WM_GETMINMAXINFO:
      fill_min_max(s, *reinterpret_cast<MINMAXINFO*>(lp));
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of SC_ values are used by the system, so they are masked off before the
      // compare. Maximising is refused.
      if ((wp & 0xFFF0) == SC_MAXIMIZE)
        return 0;
      break;
    case WM_SIZING:
      sizing(s, wp, *reinterpret_cast<RECT*>(lp));
      return TRUE;
    case WM_MOVING:
      moving(s, *reinterpret_cast<RECT*>(lp));
      return TRUE;
    case WM_DPICHANGED:
      on_dpi_changed(s, *reinterpret_cast<RECT*>(lp));
      layout_settings(s);
      repaint(s);
      return 0;
    case WM_DWMCOMPOSITIONCHANGED:
      apply_frame_attributes(hwnd);
      shadow_follows(s);
      return 0;
    case WM_MOUSEMOVE: {
      const PointF p = dips(s, lp);
      if (s.dragging_thumb) {
        // The drag is measured from where it started, so the scroll follows the total distance
        // moved rather than adding up each step.
        s.scroll() = drag_scroll(s.rects(), s.drag_start_scroll, p.y - s.drag_start_y);
        repaint(s);
      }
      const Hit hover = hit_test(s.rects(), p);
      if (!(hover == s.hover)) {
        s.hover = hover;
        repaint(s);
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
      click(s, dips(s, lp));
      return 0;
    case WM_LBUTTONUP:
      s.pressed = {};
      if (s.dragging_thumb) {
        s.dragging_thumb = false;
        ReleaseCapture();
      }
      repaint(s);
      return 0;
    case WM_LBUTTONDBLCLK: {
      // Double clicks arrive only because the class has CS_DBLCLKS. They are ignored while a card
      // or menu is open.
      if (s.overlay != Overlay::none || s.add_menu || s.account_menu_at)
        return 0;
      const PointF p = dips(s, lp);
      const Hit hit = hit_test(s.rects(), p);
      if (hit.target == Target::row)
        refresh_account(s, hit.row);
      else if (s.compact && RectF{14, 62, 336, 205}.contains(p))
        refresh_account(s, s.current_index());
      return 0;
    }
    case WM_RBUTTONDOWN: {
      // The account menu opens only on a row or its switch button, and never while busy or under
      // an overlay.
      if (s.overlay != Overlay::none || s.busy)
        return 0;
      const PointF p = dips(s, lp);
      const Hit hit = hit_test(s.rects(), p);
      if (hit.target == Target::row || hit.target == Target::row_switch) {
        s.add_menu = false;
        s.account_menu_at = p;
        s.account_menu_row = hit.row;
      } else {
        s.account_menu_at.reset();
        s.account_menu_row = -1;
      }
      repaint(s);
      return 0;
    }
    case WM_MOUSEWHEEL:
      if (s.overlay == Overlay::none) {
        close_menus(s);
        // Integer division drops partial notches. A delta of -240 gives -2, which scrolls the
        // compact list 120 DIPs down.
        const int notches = GET_WHEEL_DELTA_WPARAM(wp) / WHEEL_DELTA;
        const float step = s.compact ? 60.0f : 72.0f;
        s.scroll() = clamp_scroll(s.scroll() - static_cast<float>(notches) * step, s.compact,
                                  s.accounts.size(), s.height_dips());
        repaint(s);
      }
      return 0;
    case WM_NCCALCSIZE:
    // With no non-client area computed or painted, the whole window is client area and the code
    // draws its own frame.
    case WM_NCPAINT:
      return 0;
    case WM_NCHITTEST:
      return hit_test_frame(s, lp);
    case WM_TIMER:
      if (wp == kTimerMain)
        tick(s);
      return 0;
    case kMsgResults: {
      // Background threads and the refresh service post this message, so results are taken as soon
      // as they arrive instead of waiting for the next tick.
      bool changed = collect_login(s);
      changed = collect_refresh(s) || changed;
      changed = collect_task(s) || changed;
      changed = collect_poll(s) || changed;
      if (changed)
        repaint(s);
      return 0;
    }
    case kMsgTray:
      tray_event(s, LOWORD(lp));
      return 0;
    case kMsgShow:
      show_window(s);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A running window of ours, whichever user session started it: brought forward instead of
// starting a second one.
bool forward_to_running_window() {
  // Any window of this class counts. AllowSetForegroundWindow lets that process bring itself
  // forward when it handles kMsgShow.
  HWND other = FindWindowW(kWindowClass, nullptr);
  if (!other)
    return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(other, &pid);
  AllowSetForegroundWindow(pid);
  PostMessageW(other, kMsgShow, 0, 0);
  return true;
}

Status register_class(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // CS_DBLCLKS is what makes WM_LBUTTONDBLCLK arrive.
  wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Icon resource 1 is used if present, otherwise the stock application icon. The tray icon reuses
  // it through GCLP_HICON.
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon)
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hIconSm = wc.hIcon;
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc))
    return Error(fmt::format("注册窗口类失败：{}", sys::last_os_error().to_string()));
  return {};
}

}  // namespace

// ---- WindowState

float WindowState::compact_height() const {
  return varnel::compact_height(accounts.size(), compact_max);
}

float WindowState::width_dips() const {
  return compact ? kCompactWidth : kFullWidth;
}

float WindowState::height_dips() const {
  return compact ? compact_height() : full_height;
}

LayoutInput WindowState::layout_input() const {
  LayoutInput in;
  in.compact = compact;
  in.width = width_dips();
  in.height = height_dips();
  in.accounts = accounts.size();
  in.current = current_index();
  // Each layout keeps its own scroll offset, and the one for the panel in use is passed on.
  in.scroll = compact ? scroll_compact : scroll_full;
  in.overlay = overlay;
  in.add_menu = add_menu;
  in.account_menu = account_menu_at;
  in.docked = docked;
  in.update_busy = update.prompt && update.prompt->downloading;
  return in;
}

int WindowState::current_index() const {
  // The first entry marked current wins, and -1 means none. refresh_account and the locate button
  // ignore -1.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (accounts[i].current)
      return static_cast<int>(i);
  }
  return -1;
}

std::string WindowState::shown_email(const AccountEntry& entry) const {
  const std::string label = account_label(entry.record);
  return settings.masked ? masked_email(label) : label;
}

// ---- Entry

Status run_window(const std::function<void()>& shown) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // Setting VARNEL_ALLOW_MULTI skips the single-window check.
  if (!sys::get_env("VARNEL_ALLOW_MULTI") && forward_to_running_window())
    return {};

  // Drawing needs COM on this thread; "already initialised in another mode" is fine too.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  auto state = std::make_unique<WindowState>();
  WindowState& s = *state;
  // Settings and accounts are read before any window exists. Their statuses are stored and shown
  // once it does.
  s.settings = load_ui_settings();
  reload_accounts(s);
  // The window does not exist yet, so the service's notify callback finds it by class name each
  // time rather than holding a handle.
  s.refresh = start_refresh_service(static_cast<int>(s.settings.usage_concurrency),
                                    usage_refresh_query(std::make_shared<CodexCell>()), [] {
                                      if (HWND window = FindWindowW(kWindowClass, nullptr))
                                        PostMessageW(window, kMsgResults, 0, 0);
                                    });
  s.update.file = update_settings_path([](const std::string& name) { return sys::get_env(name); });
  s.update.ignored = load_ignored_versions(s.update.file);
  // The first full refresh is queued before the window is created, and its results are drained
  // once the timer or kMsgResults runs.
  refresh_all(s);
  s.seamless_check_at = SteadyClock::now() + kFirstSeamlessCheck;

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  if (auto registered = register_class(instance); !registered)
    return registered;
  const int screen_w = GetSystemMetrics(SM_CXSCREEN);
  HWND hwnd = CreateWindowExW(
      WS_EX_APPWINDOW, kWindowClass, L"Varnel",
      WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_CLIPCHILDREN,
      std::max(0, (screen_w - 1200) / 2), 0, 1200, 760, nullptr, nullptr, instance, &s);
  if (!hwnd)
    return Error(fmt::format("创建窗口失败：{}", sys::last_os_error().to_string()));

  apply_layout(s, s.compact ? s.settings.compact_panel : s.settings.full_panel);
  if (auto shadow = create_shadow(s); !shadow)
    set_status(s, fmt::format("窗口阴影初始化失败：{}", shadow.error().to_string()));
  apply_frame_attributes(hwnd);
  SetTimer(hwnd, kTimerMain, kTickMs, nullptr);
  add_tray_icon(s);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  shadow_follows(s);
  if (shown)
    shown();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Settings and update-prompt keys are taken before translation, so they never reach the
    // focused edit field or the window.
    if (s.settings_page && settings_key(s, msg))
      continue;
    if (s.update.prompt && update_prompt_key(s, msg))
      continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (s.update.handed_over) {
    // The updater replaces the executable only once this process is gone, and gives up after
    // 30 s. WM_DESTROY has saved what there is to save; a usage query still waiting for its
    // answer must not hold the exit (its app-server ends when its pipes close).
    TerminateProcess(GetCurrentProcess(), 0);
  }
  // This runs after the loop, so the waits happen with the window already gone.
  finish_background_work(s);
  // Closing the service ends its workers.
  s.refresh.reset();
  // The service is reset before the state, so its workers end while the state they report into
  // still exists.
  state.reset();
  // Only a successful CoInitializeEx, including S_FALSE, is balanced. When the thread was already
  // in another mode the call failed and nothing is undone.
  if (SUCCEEDED(com))
    CoUninitialize();
  return {};
}

}  // namespace varnel
