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

#include "bridge/connect_flow.h"
#include "bridge/switch_client.h"
#include "sys/calendar.h"
#include "sys/env.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/win_util.h"
#include "ui/ui.h"
#include "ui/ui_text.h"
#include "ui/ui_window.h"
#include "update/update.h"

namespace varnel {

// A shown status adds an expiry wake in next_wake, so the timer is re-armed after every status
// change.
void set_status(WindowState& s, std::string text) {
  s.set_status(std::move(text));
  if (s.hwnd)
    InvalidateRect(s.hwnd, nullptr, FALSE);
  schedule_tick(s);
}

Status save_window_settings(WindowState& s, const UiSettings& settings) {
  UiSettings out = settings;
  // Only the active layout's record takes the window's current placement. The other layout keeps
  // what the settings already held.
  LayoutRecord& current = s.compact ? out.compact_panel : out.full_panel;
  current = current_layout_record(s, current);
  return save_ui_settings(out);
}

namespace {

using namespace std::chrono_literals;

constexpr UINT kTrayExit = 1;
constexpr auto kFirstSeamlessCheck = 1500ms;

constexpr char kSwitchingText[] = "正在连接无感后台，窗口保持打开…";
constexpr char kNoAccountsText[] = "还没有账号";

void perform(WindowState& s, const Effects& effects);

// This is null until WM_NCCREATE stores the state pointer, and window_proc hands such messages
// straight to DefWindowProcW.
WindowState* state_of(HWND hwnd) {
  return reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void repaint(WindowState& s) {
  if (s.hwnd)
    InvalidateRect(s.hwnd, nullptr, FALSE);
}

AccountRefreshLookup lookup_in(WindowState& s) {
  // The lambda holds s by reference, so it must not outlive the WindowState. Each call looks the
  // id up afresh, so an account dropped by a reload yields null.
  return [&s](std::string_view id) -> AccountRefresh* {
    AccountEntry* e = s.find(id);
    return e ? &e->refresh : nullptr;
  };
}

// ---- Accounts

void clamp_scrolls(WindowState& s) {
  s.scroll_full = clamp_scroll(s.scroll_full, false, s.accounts.size(), s.full_height);
  s.scroll_compact = clamp_scroll(s.scroll_compact, true, s.accounts.size(), s.compact_height());
}

// Reads the index and the saved credentials again; figures already shown are kept.
void reload_accounts(WindowState& s) {
  s.close_menus();
  // The data paths are resolved once. On failure s.paths stays empty and the list is unchanged,
  // and the actions below that need paths return early.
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
  // The login Codex really uses decides "current" (none while Codex is logged out); the index's
  // note of it is the fallback when the Codex home cannot be read.
  std::optional<std::string> current = index->active;
  // There are two levels here. A failed read keeps the index's note. A read that succeeds with an
  // empty inner value means Codex is logged out, so no account is current.
  if (auto live = read_current_login(s.paths->codex_home))
    current = *live ? std::optional<std::string>((*live)->identity.account_id) : std::nullopt;

  std::vector<AccountEntry> fresh;
  for (const auto& record : index->accounts) {
    AccountEntry entry;
    entry.record = record;
    // If the credential is unreadable or does not parse, identity stays empty. request_for then
    // gives no paths, and the tracker skips that account.
    if (auto bytes = sys::read_file(saved_credential_path(s.paths->data_home, record.id))) {
      if (auto identity = parse_credential(*bytes))
        entry.identity = *identity;
    }
    // Refresh figures carry over by id, so a reload keeps shown usage and in-flight flags.
    // Accounts new to the index start blank.
    if (const AccountEntry* old = s.find(record.id))
      entry.refresh = old->refresh;
    // When no current login is known, the optional is empty and this comparison is false for every
    // record.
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
  auto status = s.tracker.queue(requests, text, lookup_in(s), s.refresh.get());
  if (status)
    set_status(s, *status);
  repaint(s);
}

void refresh_account(WindowState& s, int index) {
  // Any index outside the list is ignored, so callers such as refresh_current need not check it
  // first.
  if (index < 0 || static_cast<std::size_t>(index) >= s.accounts.size())
    return;
  const AccountEntry& e = s.accounts[static_cast<std::size_t>(index)];
  // Refreshing the current account by hand also restarts its periodic timer, pushing the next
  // automatic refresh active_minutes away.
  if (e.current)
    s.last_current_refresh = SteadyClock::now();
  queue_refresh(s, {request_for(s, e)}, refresh_account_text(s.shown_email(e)));
}

void refresh_all(WindowState& s) {
  // Both instants restart, because an all-accounts pass also covers the current account.
  s.last_all_refresh = s.last_current_refresh = SteadyClock::now();
  std::vector<RefreshRequest> requests;
  for (const auto& e : s.accounts)
    requests.push_back(request_for(s, e));
  queue_refresh(s, requests, std::string(kRefreshAllText));
}

void refresh_by_id(WindowState& s, std::string_view id) {
  // Every entry with that id is queued. A reload builds one entry per index record.
  for (std::size_t i = 0; i < s.accounts.size(); ++i) {
    if (s.accounts[i].record.id == id)
      refresh_account(s, static_cast<int>(i));
  }
}

bool collect_refresh(WindowState& s) {
  if (!s.refresh)
    return false;
  // busy.has_value() tells the tracker that a longer operation's text is on the status line, so
  // the end of a pass must not replace it.
  auto applied = collect_results(*s.refresh, s.tracker, lookup_in(s), s.busy.has_value());
  if (applied.status)
    set_status(s, *applied.status);
  return applied.changed;
}

// ---- Switch and the seamless check: one background task at a time

template <class Work>
void start_task(WindowState& s, Work work) {
  // Each task gets a fresh channel. The thread keeps its own shared_ptr, so it can still send
  // after the window has dropped its copy.
  auto channel = std::make_shared<Channel<TaskEvent>>();
  s.task_channel = channel;
  const HWND hwnd = s.hwnd;
  // The thread is detached and holds the HWND by value. The event is sent before the message is
  // posted, so when WM_APP+1 arrives the event is already waiting to be drained.
  std::thread([channel, hwnd, work = std::move(work)] {
    const auto post = [&](TaskEvent event) {
      channel->send(std::move(event));
      PostMessageW(hwnd, kMsgResults, 0, 0);
    };
    work(post);
  }).detach();
  repaint(s);
}

TaskEvent task_end(const Result<std::string>& result) {
  return result ? TaskEvent{TaskStage::succeeded, *result}
                : TaskEvent{TaskStage::failed, result.error().to_string()};
}

void start_switch(WindowState& s, const std::string& account_id) {
  if (!s.paths)
    return;
  s.begin_task(TaskKind::switch_account);
  set_status(s, kSwitchingText);
  const DataPaths paths = *s.paths;
  // stopping is the window's shared flag. finish_background_work sets it on exit so that the
  // switch's stop check can end it early.
  start_task(s, [paths, account_id, stopping = s.stopping](const auto& post) {
    auto result = window_switch(
        paths, account_id,
        [&](std::string_view text) {
          // Progress events leave the task channel in place. Only the final event from task_end
          // makes collect_task drop it.
          post({TaskStage::progress, std::string(text)});
        },
        [&] { return stopping->load(); });
    post(task_end(result));
  });
}

void start_seamless_check(WindowState& s) {
  s.begin_task(TaskKind::seamless_check);
  // The due time is cleared so that later ticks do not start the same check again while it runs.
  s.seamless_check_at.reset();
  // s.paths must be set. tick tests it before calling here.
  const DataPaths paths = *s.paths;
  start_task(s, [paths](const auto& post) { post(task_end(check_seamless_ready(paths))); });
}

bool collect_task(WindowState& s) {
  bool changed = false;
  TaskEvent event;
  // The deadline is now, so draining never blocks. The loop also stops once the channel has been
  // dropped after a final event.
  while (s.task_channel &&
         s.task_channel->receive_until(SteadyClock::now(), event) == Receive::value) {
    changed = true;
    // The channel is reset before perform, so an effect that starts a new task installs its own
    // channel and is not cleared afterwards.
    if (event.stage != TaskStage::progress)
      s.task_channel.reset();
    perform(s, s.task_event(event));
  }
  return changed;
}

// ---- The running bridges' status

void start_poll(WindowState& s) {
  auto channel = std::make_shared<Channel<std::vector<SessionSighting>>>();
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
  // s.poll stays set until the result arrives. While it is set, tick and next_wake plan no further
  // poll.
  if (!s.poll || s.poll->receive_until(SteadyClock::now(), sessions) != Receive::value)
    return false;
  s.poll.reset();
  bool changed = false;
  const auto switches = new_auto_switches(s.seen_switches, sessions);
  if (!switches.empty()) {
    // Only the last new switch in the batch decides the status text, and the list is reloaded only
    // when that switch names a target account.
    const AutoSwitchRecord& last = switches.back();
    if (last.to)
      reload_accounts(s);
    set_status(s, auto_switch_text(last, [&s](std::string_view id) {
                 if (const AccountEntry* e = s.find(id))
                   return s.shown_email(*e);
                 // An id that is no longer listed falls back to shown_label.
                 return s.shown_label(id);
               }));
    changed = true;
  }
  // usage.at is in Unix seconds, so the report's age is carried onto the steady clock. For
  // example, a report sent 90 s ago gives read_at 90 s before now, and a timestamp in the future
  // counts as age 0.
  const auto now = static_cast<std::int64_t>(sys::unix_now());
  for (const SessionSighting& session : sessions) {
    if (!session.report || !session.report->usage)
      continue;
    const ReportedUsage& usage = *session.report->usage;
    AccountEntry* e = s.find(usage.account);
    // take_reported_usage decides whether the report beats the window's own figures. When it
    // returns false, the report is skipped.
    if (!e || !take_reported_usage(e->refresh, usage))
      continue;
    changed = true;
    // The report counts as the current account's refresh, made when the back end sent it.
    if (e->current) {
      const auto read_at =
          SteadyClock::now() - std::chrono::seconds(std::max<std::int64_t>(0, now - usage.at));
      // max keeps an own refresh that is newer than the report.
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
  // The flag is set before any wait, so a running switch sees the stop request while this function
  // waits for it below.
  s.stopping->store(true);
  // One deadline serves both the login and the download, so together they wait at most 10 s.
  const auto short_wait = SteadyClock::now() + std::chrono::seconds(10);
  if (s.login_task) {
    s.login_task->cancel = true;
    LoginOutcome outcome;
    (void)s.login_task->outcome.receive_until(short_wait, outcome);
  }
  TaskEvent event;
  if (s.update.preparing)
    (void)s.update.preparing->receive_until(short_wait, event);
  // Closing Desktop, starting it again and its bridge answering take well under a minute.
  const auto long_wait = SteadyClock::now() + std::chrono::seconds(60);
  // Progress events are read and discarded until a final event arrives, the minute runs out or the
  // channel ends. With no task running, this returns at once.
  while (s.task_channel && s.task_channel->receive_until(long_wait, event) == Receive::value &&
         event.stage == TaskStage::progress) {
  }
}

// ---- Browser login

void start_login(WindowState& s) {
  // Only one browser login runs at a time. A second request is ignored while the first runs.
  if (s.login_task)
    return;
  auto task = std::make_shared<LoginTask>();
  s.login_task = task;
  const HWND hwnd = s.hwnd;
  std::thread([task, hwnd] {
    // browser_login hands its outcome back through the task's channel. The post only wakes the
    // window to collect it.
    browser_login(task->outcome, task->cancel);
    PostMessageW(hwnd, kMsgResults, 0, 0);
  }).detach();
}

bool collect_login(WindowState& s) {
  if (!s.login_task)
    return false;
  LoginOutcome outcome;
  if (s.login_task->outcome.receive_until(SteadyClock::now(), outcome) != Receive::value)
    return false;
  // The task is reset before perform, so a login started by the resulting effects passes
  // start_login's one-at-a-time test.
  s.login_task.reset();
  perform(s, s.login_result(outcome.ok, outcome.text));
  return true;
}

void refresh_unread(WindowState& s) {
  for (std::size_t i = 0; i < s.accounts.size(); ++i) {
    // Only accounts with no figures and no query out are queued. Accounts with kept usage wait for
    // the periodic refresh.
    if (!s.accounts[i].refresh.usage && !s.accounts[i].refresh.refreshing)
      refresh_account(s, static_cast<int>(i));
  }
}

// ---- Actions

void register_current(WindowState& s) {
  if (!s.paths) {
    // Without paths, the reload is retried; it resolves the paths or reports why they could not be
    // read.
    reload_accounts(s);
    return;
  }
  auto record = register_current_login(*s.paths);
  if (!record) {
    set_status(s, fmt::format("登记失败：{}", record.error().to_string()));
    return;
  }
  // The reload must come first so that the new id is in s.accounts. Otherwise refresh_by_id would
  // find nothing.
  reload_accounts(s);
  refresh_by_id(s, record->id);
  const std::string label = account_label(*record);
  set_status(s, fmt::format("已登记 {}", s.settings.masked ? masked_email(label) : label));
}

void delete_account(WindowState& s, const std::string& id) {
  if (!s.paths)
    return;
  if (auto removed = remove_account(s.paths->data_home, id); !removed) {
    const std::string why = removed.error().to_string();
    // These two errors are shown as they are. Any other error gets the failed-delete prefix.
    const bool plain = why == kNoSuchAccount || why == kActiveNotRemovable;
    set_status(s, plain ? why : fmt::format("删除失败：{}", why));
    return;
  }
  // The index entry is already gone at this point, so a failure to delete the saved credential is
  // only reported and the account still leaves the list.
  auto deleted = delete_saved_credential(s.paths->data_home, id);
  reload_accounts(s);
  set_status(s, deleted ? std::string("已删除该账号") : deleted.error().to_string());
}

void hide_to_tray(WindowState& s) {
  close_settings(s);
  s.close_menus();
  s.slide.reset();
  // Hover, press, thumb drag and mouse capture are all cleared, so no interaction survives into
  // the hidden state.
  s.hover = s.pressed = {};
  s.dragging_thumb.reset();
  ReleaseCapture();
  ShowWindow(s.hwnd, SW_HIDE);
  const LONG_PTR ex = GetWindowLongPtrW(s.hwnd, GWL_EXSTYLE);
  // Swapping the app-window style for the tool-window style takes the window off the taskbar.
  // show_window swaps it back.
  SetWindowLongPtrW(s.hwnd, GWL_EXSTYLE, (ex & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW);
  s.hidden_to_tray = true;
}

void show_window(WindowState& s) {
  s.hidden_to_tray = false;
  s.slide.reset();
  schedule_tick(s);
  // A docked panel keeps its styles and slides in rather than being shown and brought to the
  // foreground.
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
  SetWindowLongPtrW(s.hwnd, GWL_EXSTYLE, (ex & ~WS_EX_TOOLWINDOW) | WS_EX_APPWINDOW);
  ShowWindow(s.hwnd, IsIconic(s.hwnd) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(s.hwnd);
  repaint(s);
}

void cancel_login(WindowState& s) {
  if (s.login_task)
    s.login_task->cancel = true;
}

void perform(WindowState& s, const Effects& effects) {
  // Effects run in order. Exit returns at once, skipping the remaining effects and the final
  // schedule_tick while the window is being destroyed.
  for (const Effect& e : effects) {
    switch (e.what) {
      case Do::repaint:
        repaint(s);
        break;
      case Do::show_status:
        set_status(s, e.text);
        break;
      case Do::toggle_dock:
        if (s.docked)
          undock(s);
        else
          dock(s);
        break;
      case Do::minimise:
        ShowWindow(s.hwnd, SW_MINIMIZE);
        break;
      case Do::hide_to_tray:
        hide_to_tray(s);
        break;
      case Do::exit:
        DestroyWindow(s.hwnd);
        return;
      case Do::switch_layout:
        switch_layout(s, e.compact);
        break;
      case Do::capture_mouse:
        SetCapture(s.hwnd);
        break;
      case Do::release_mouse:
        ReleaseCapture();
        break;
      case Do::open_settings:
        open_settings(s);
        break;
      case Do::close_settings:
        close_settings(s);
        break;
      case Do::save_settings:
        save_settings_page(s);
        break;
      case Do::focus_settings:
        apply_settings_focus(s);
        break;
      case Do::check_update:
        check_for_update_by_hand(s);
        break;
      case Do::update_prompt:
        update_prompt_click(s, e.target);
        break;
      case Do::update_key:
        update_prompt_key(s, e.prompt_key);
        break;
      case Do::refresh_all:
        refresh_all(s);
        break;
      case Do::refresh_account:
        refresh_account(s, e.row);
        break;
      case Do::refresh_current:
        refresh_account(s, s.current_index());
        break;
      case Do::refresh_unread:
        refresh_unread(s);
        break;
      case Do::reload_accounts:
        reload_accounts(s);
        break;
      case Do::register_current:
        register_current(s);
        break;
      case Do::start_login:
        start_login(s);
        break;
      case Do::cancel_login:
        cancel_login(s);
        break;
      case Do::delete_account:
        delete_account(s, e.account_id);
        break;
      case Do::start_switch:
        start_switch(s, e.account_id);
        break;
    }
  }
  // Effects can change what next_wake depends on, such as the status, a slide or the hover, so the
  // timer is re-armed after every batch.
  schedule_tick(s);
}

// ---- Periodic work

void tick(WindowState& s) {
  // now is taken once, before the collectors run, and every due test below measures from it.
  const auto now = SteadyClock::now();
  bool changed = update_tick(s);
  if (!IsWindow(s.hwnd))
    return;  // an update was prepared: the program ends for the updater
  // Each collector call sits left of ||, so it always runs even after an earlier collector
  // reported a change.
  changed = collect_login(s) || changed;
  changed = collect_refresh(s) || changed;
  changed = collect_task(s) || changed;
  changed = collect_poll(s) || changed;
  if (s.tray && !s.tray->added())
    s.tray->add();

  // One poll runs at a time. next_poll moves forward before the session-file test, so with no
  // session files that test itself runs only every kSessionPollEvery.
  if (!s.poll && s.paths && now >= s.next_poll) {
    s.next_poll = now + kSessionPollEvery;
    if (any_session_file(s.paths->data_home))
      start_poll(s);
  }

  // The seamless check waits until no operation or task runs, paths exist and no overlay is open.
  // Until then it stays due.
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
      // The instant restarts here, before refresh_account. With no current account that call
      // returns early, and without this line the refresh would come due again on every tick.
      s.last_current_refresh = now;
      refresh_account(s, s.current_index());
      break;
    case PeriodicRefresh::none:
      break;
  }

  changed = s.expire_status(now) || changed;

  if (changed)
    repaint(s);
  // When hidden or minimised, the collectors above have still run, but nothing on screen is
  // animated or tracked.
  if (s.hidden_to_tray || IsIconic(s.hwnd))
    return;
  // While a slide runs, the hover check and cursor following wait until it ends.
  if (s.slide) {
    advance_slide(s);
    return;
  }
  if (s.hover.target != Target::none) {
    POINT cursor;
    RECT window;
    // This ends a hover when the cursor has left the window with no WM_MOUSEMOVE to report it.
    if (GetCursorPos(&cursor) && GetWindowRect(s.hwnd, &window) && !PtInRect(&window, cursor)) {
      s.hover = {};
      repaint(s);
    }
  }
  follow_cursor(s);
}

// ---- Timer 1

// Polling while something follows the cursor or waits for a moment to open.
constexpr auto kPollEvery = 80ms;
constexpr auto kSlideEvery = 16ms;
constexpr auto kOutOfSightEvery = 160ms;
constexpr auto kTrayRetryEvery = 1s;
constexpr auto kLongestWait = 24h;

// The earliest moment timer 1 has work to do.
SteadyClock::time_point next_wake(const WindowState& s, SteadyClock::time_point now) {
  // The wake starts 24 h out, and each due() can only lower it, so the earliest pending work wins.
  auto at = now + kLongestWait;
  const auto due = [&at](SteadyClock::time_point t) { at = std::min(at, t); };
  const bool in_view = !s.hidden_to_tray && !IsIconic(s.hwnd);
  if (in_view && s.slide)
    due(now + kSlideEvery);
  // The docked panel follows the cursor; the hover ends when the cursor leaves the window.
  if (in_view && s.docked)
    due(now + (s.shown ? kPollEvery : kOutOfSightEvery));
  if (in_view && s.hover.target != Target::none)
    due(now + kPollEvery);
  // An offered update waits for the overlays and menus to close.
  if (s.update.offer)
    due(now + kPollEvery);
  // With no check running, an update check that has never been made is due now.
  if (s.update.check)
    due(s.update.check->started + kUpdateCheckPatience);
  else
    due(s.update.last_check ? *s.update.last_check + kUpdateCheckEvery : now);
  // The extra 1 ms places the wake just after the status's life, so expire_status finds it
  // expired.
  if (!s.busy && !s.status.empty())
    due(s.status_at + kStatusLife + 1ms);
  if (s.paths && !s.poll)
    due(s.next_poll);
  if (s.tray && !s.tray->added())
    due(now + kTrayRetryEvery);
  if (s.seamless_check_at && !s.busy && !s.task && s.paths && s.overlay == Overlay::none)
    due(*s.seamless_check_at);
  // These are the same two deadlines periodic_refresh_due tests, so the timer wakes for whichever
  // comes sooner.
  due(std::min(s.last_all_refresh + std::chrono::minutes(s.settings.all_minutes),
               s.last_current_refresh + std::chrono::minutes(s.settings.active_minutes)));
  return at;
}

}  // namespace

void schedule_tick(WindowState& s) {
  if (!s.hwnd || !IsWindow(s.hwnd))
    return;
  const auto now = SteadyClock::now();
  const auto at = next_wake(s, now);
  // An earlier or equal pending wake is kept. Only a sooner wake re-arms the timer, and WM_TIMER
  // clears wake_at first so that each tick re-arms.
  if (s.wake_at && *s.wake_at <= at)
    return;
  s.wake_at = at;
  // The wait is rounded up to whole milliseconds and kept between USER_TIMER_MINIMUM and 24 h.
  // SetTimer with the same id replaces the running timer.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - now);
  SetTimer(s.hwnd, kTimerMain,
           static_cast<UINT>(std::clamp<std::int64_t>(
               wait.count(), USER_TIMER_MINIMUM, std::chrono::milliseconds(kLongestWait).count())),
           nullptr);
}

namespace {

// ---- Tray

void tray_event(WindowState& s, UINT event) {
  if (event == WM_RBUTTONUP) {
    const MenuHandle menu(CreatePopupMenu());
    if (!menu)
      return;
    AppendMenuW(menu.get(), MF_STRING, kTrayExit, L"退出");
    POINT at;
    GetCursorPos(&at);
    // The window comes to the foreground so the menu closes on a click elsewhere. TPM_RETURNCMD
    // returns the choice instead of posting WM_COMMAND.
    SetForegroundWindow(s.hwnd);
    const UINT chosen =
        static_cast<UINT>(TrackPopupMenu(menu.get(), TPM_RIGHTBUTTON | TPM_NONOTIFY | TPM_RETURNCMD,
                                         at.x, at.y, 0, s.hwnd, nullptr));
    if (chosen == kTrayExit)
      DestroyWindow(s.hwnd);
  } else if (event == WM_LBUTTONUP) {
    // A left click toggles the window. Whenever it is not plainly on screen it is shown; otherwise
    // it is hidden to the tray.
    if (s.hidden_to_tray || IsIconic(s.hwnd) || !IsWindowVisible(s.hwnd))
      show_window(s);
    else
      hide_to_tray(s);
  }
}

// ---- Window procedure

PointF dips(const WindowState& s, LPARAM lp) {
  // This converts client pixels to DIPs. For example, at scale 1.5, x = 300 gives 200.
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
  // While sliding, or while docked and tucked away, everything counts as client, so no drag or
  // resize can start.
  if (s.slide || (s.docked && !s.shown))
    return HTCLIENT;
  // Only the full, undocked layout has resize bands: 5 DIPs at the top and at the bottom.
  if (!s.compact && !s.docked) {
    if (p.y < 5)
      return HTTOP;
    if (p.y >= s.height_dips() - 5)
      return HTBOTTOM;
  }
  // Empty header area is the caption, so dragging it moves the window. Header controls stay
  // clickable.
  if (p.y < kHeaderHeight && s.overlay == Overlay::none &&
      hit_test(s.rects(), p).target == Target::none)
    return HTCAPTION;
  return HTCLIENT;
}

void sizing(WindowState& s, WPARAM edge, RECT& r) {
  MINMAXINFO info{};
  fill_min_max(s, info);
  // The width is pinned to the minimum track width. The height is clamped, and only the dragged
  // edge moves, so a top-edge drag keeps the bottom in place.
  const LONG width = info.ptMinTrackSize.x;
  const LONG height = std::clamp(r.bottom - r.top, info.ptMinTrackSize.y, info.ptMaxTrackSize.y);
  r.right = r.left + width;
  if (edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT)
    r.top = r.bottom - height;
  else
    r.bottom = r.top + height;
}

void moving(WindowState& s, RECT& r) {
  // Dragged across monitors, the window keeps to the one the cursor has reached.
  POINT cursor;
  // A docked panel keeps to its stored dock work area. An undocked window uses the monitor under
  // the cursor, or its own monitor if the cursor position cannot be read.
  const RECT work = s.docked                ? s.dock_work
                    : GetCursorPos(&cursor) ? work_area_at(cursor)
                                            : work_area_of(s.hwnd);
  const LONG w = r.right - r.left, h = r.bottom - r.top;
  // max keeps left at work.left when the window is wider than the work area.
  const LONG left = std::clamp(r.left, work.left, std::max(work.left, work.right - w));
  // A docked panel moves along the edge only.
  const LONG top = s.docked ? work.top : std::max(std::min(r.top, work.bottom - h), work.top - h);
  OffsetRect(&r, left - r.left, top - r.top);
}

void destroyed(WindowState& s) {
  // The timer is killed first so that no tick runs against a state being torn down.
  // PostQuitMessage then ends the loop in run_window.
  KillTimer(s.hwnd, kTimerMain);
  s.shadow.reset();
  close_settings(s);
  // A failure has nowhere to be shown: the window is going away.
  (void)save_window_settings(s, s.settings);
  s.tray.reset();
  PostQuitMessage(0);
}

void resized(WindowState& s, WPARAM kind, int height) {
  if (kind == SIZE_MINIMIZED) {
    drop_target(s);
    return;
  }
  // Only the full layout's height is kept, in DIPs. For example, 1140 px at scale 1.5 stores 760,
  // then clamped to its range.
  if (!s.compact && height > 0)
    s.full_height = std::clamp(std::round(static_cast<float>(height) / s.scale), kFullMinHeight,
                               kFullMaxHeight);
  clamp_scrolls(s);
  layout_settings(s);
}

LRESULT edit_colours(HDC dc) {
  // These values match colour::text and colour::white. A stock brush is never deleted.
  SetTextColor(dc, RGB(0x24, 0x28, 0x24));
  SetBkColor(dc, RGB(0xFF, 0xFF, 0xFF));
  return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
}

void set_cursor(WindowState& s) {
  POINT pt;
  GetCursorPos(&pt);
  ScreenToClient(s.hwnd, &pt);
  const PointF p{static_cast<float>(pt.x) / s.scale, static_cast<float>(pt.y) / s.scale};
  SetCursor(LoadCursorW(nullptr, hand_cursor_at(s.rects(), p) ? IDC_HAND : IDC_ARROW));
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    // lpCreateParams carries &s passed to CreateWindowExW in run_window. Messages before this one
    // find no state and go to DefWindowProcW.
    auto* s = static_cast<WindowState*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    s->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  WindowState* sp = state_of(hwnd);
  if (!sp)
    return DefWindowProcW(hwnd, msg, wp, lp);
  WindowState& s = *sp;
  // The prompt's download decides which of its controls react.
  s.update_busy = s.update.prompt && s.update.prompt->downloading;
  switch (msg) {
    case WM_DESTROY:
      destroyed(s);
      return 0;
    case WM_SIZE:
      resized(s, wp, HIWORD(lp));
      return 0;
    case WM_MOVE:
      track_docked_x(s);
      return 0;
    case WM_ACTIVATE:
    case WM_WINDOWPOSCHANGED: {
      // DefWindowProcW runs first, so the shadow follows the window's new position and activation.
      const LRESULT result = DefWindowProcW(hwnd, msg, wp, lp);
      shadow_follows(s);
      return result;
    }
    case WM_CTLCOLOREDIT:
      return edit_colours(reinterpret_cast<HDC>(wp));
    case WM_COMMAND:
      // A click into a settings field makes it the focus stop.
      if (HIWORD(wp) == EN_SETFOCUS)
        s.field_focused(LOWORD(wp) - kFirstFieldId);
      return 0;
    case WM_PAINT:
      paint(s);
      return 0;
    case WM_CLOSE:
      perform(s, s.close_requested());
      return 0;
    case WM_ERASEBKGND:
    case WM_NCACTIVATE:
      // Returning 1 skips the background erase, which paint covers, and the default non-client
      // activation drawing.
      return 1;
    case WM_ACTIVATEAPP:
      if (!wp)
        perform(s, s.deactivated());
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE)
        perform(s, s.escape());
      return 0;
    case WM_SETCURSOR:
      if (LOWORD(lp) == HTCLIENT) {
        set_cursor(s);
        return TRUE;
      }
      break;
    case WM_GETMINMAXINFO:
      fill_min_max(s, *reinterpret_cast<MINMAXINFO*>(lp));
      return 0;
    case WM_SYSCOMMAND:
      // Maximising is refused. The low four bits of wParam are masked off, as the system uses
      // them.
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
    case WM_MOUSEMOVE:
      perform(s, s.mouse_move(dips(s, lp)));
      return 0;
    case WM_LBUTTONDOWN:
      perform(s, s.click(dips(s, lp)));
      return 0;
    case WM_LBUTTONUP:
      perform(s, s.button_up());
      return 0;
    case WM_CAPTURECHANGED:
      // Capture moving back to this window itself is not a loss.
      if (reinterpret_cast<HWND>(lp) != hwnd)
        perform(s, s.capture_lost());
      return 0;
    case WM_LBUTTONDBLCLK:
      perform(s, s.double_click(dips(s, lp)));
      return 0;
    case WM_RBUTTONDOWN:
      perform(s, s.right_click(dips(s, lp)));
      return 0;
    case WM_MOUSEWHEEL:
      perform(s, s.wheel(GET_WHEEL_DELTA_WPARAM(wp)));
      return 0;
    // Returning 0 for WM_NCCALCSIZE makes the whole window client area, so the standard frame is
    // not drawn. WM_NCHITTEST supplies the caption and edges instead.
    case WM_NCCALCSIZE:
    case WM_NCPAINT:
      return 0;
    case WM_NCHITTEST:
      return hit_test_frame(s, lp);
    case WM_TIMER:
      // wake_at is cleared before the tick so the schedule_tick after it always sets a new timer.
      if (wp == kTimerMain) {
        s.wake_at.reset();
        tick(s);
        schedule_tick(s);
      }
      return 0;
    case kMsgResults:
      // A background job is done: its result is taken now, with whatever else is due.
      tick(s);
      schedule_tick(s);
      return 0;
    case kMsgTray:
      tray_event(s, LOWORD(lp));
      schedule_tick(s);
      return 0;
    case kMsgShow:
      show_window(s);
      return 0;
    default:
      // The taskbar-created message comes when the shell restarts, and the tray icon is added
      // again.
      if (msg == TrayIcon::taskbar_created() && s.tray) {
        s.tray->add();
        return 0;
      }
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A running window of ours, whichever user session started it: brought forward instead of
// starting a second one.
bool forward_to_running_window() {
  HWND other = FindWindowW(kWindowClass, nullptr);
  if (!other)
    return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(other, &pid);
  // This lets the other process take the foreground when it handles kMsgShow.
  AllowSetForegroundWindow(pid);
  PostMessageW(other, kMsgShow, 0, 0);
  return true;
}

// A key on its way to any of the window's controls while the settings page or the update prompt
// is open; true when it was taken.
bool page_key(WindowState& s, const MSG& msg) {
  if (msg.message != WM_KEYDOWN || !(s.settings_page || s.overlay == Overlay::update))
    return false;
  Key key;
  switch (msg.wParam) {
    case VK_TAB:
      // A negative GetKeyState value means Shift is down.
      key = GetKeyState(VK_SHIFT) < 0 ? Key::back_tab : Key::tab;
      break;
    case VK_ESCAPE:
      key = Key::escape;
      break;
    case VK_RETURN:
      key = Key::enter;
      break;
    case VK_SPACE:
      key = Key::space;
      break;
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
      key = Key::arrow;
      break;
    default:
      return false;
  }
  s.update_busy = s.update.prompt && s.update.prompt->downloading;
  auto effects = s.key(key);
  if (!effects)
    return false;
  perform(s, *effects);
  return true;
}

Status register_class(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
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

// ---- Entry

Status run_window(const std::function<void()>& shown, bool after_update) {
  // DPI awareness is set before any window exists, so every window is created per-monitor aware.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (auto executable = sys::current_executable_path())
    heal_interrupted_update(*executable);
  // After an update, or with VARNEL_ALLOW_MULTI set, no running window is looked for.
  if (!after_update && !sys::get_env("VARNEL_ALLOW_MULTI") && forward_to_running_window())
    return {};

  // Drawing needs COM on this thread.
  const ComApartment com;

  auto state = std::make_unique<WindowState>();
  WindowState& s = *state;
  s.settings = load_ui_settings();
  reload_accounts(s);
  // The service starts before the window exists, so the notify step looks the window up by class
  // on each call. Results sent earlier wait in the channel for the first tick.
  s.refresh = start_refresh_service(static_cast<int>(s.settings.usage_concurrency),
                                    usage_refresh_query(std::make_shared<CodexCell>()), [] {
                                      if (HWND window = FindWindowW(kWindowClass, nullptr))
                                        PostMessageW(window, kMsgResults, 0, 0);
                                    });
  s.update.file = update_settings_path([](const std::string& name) { return sys::get_env(name); });
  s.update.ignored = load_ignored_versions(s.update.file);
  // Every account is queued before the window is created, and both periodic instants start here.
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
  // s.hwnd was set during WM_NCCREATE, so the timer can be armed now.
  schedule_tick(s);
  // If adding the icon fails, tick retries it every second.
  s.tray.emplace(hwnd, kMsgTray, reinterpret_cast<HICON>(GetClassLongPtrW(hwnd, GCLP_HICON)));
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  shadow_follows(s);
  if (shown)
    shown();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (page_key(s, msg))
      continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Once the update has been handed over, the process ends here; none of the steps below run.
  if (s.update.handed_over) {
    // The updater replaces the executable only once this process is gone, and gives up after
    // 30 s. WM_DESTROY has saved what there is to save; a usage query still waiting for its
    // answer must not hold the exit (its app-server ends when its pipes close).
    TerminateProcess(GetCurrentProcess(), 0);
  }
  // Background work is wound down first. The service goes next, waiting for any running query, and
  // the state goes last, since the lookups and the service's work refer into it.
  finish_background_work(s);
  // Closing the service ends its workers.
  s.refresh.reset();
  state.reset();
  return {};
}

}  // namespace varnel
