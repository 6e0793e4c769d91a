// Self-update in the window: the daily check and the one started from the settings page, the
// prompt "是否更新版本？" with its keys, and the preparation that ends the program so that the
// updater can replace it.
#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "base/scope_guard.h"
#include "sys/calendar.h"
#include "sys/env.h"
#include "ui/ui_window.h"
#include "update/update.h"
#include "version.h"

namespace varnel {

namespace {

Result<UpdateServer> update_server() {
  return configured_update_server([](const std::string& name) { return sys::get_env(name); });
}

// Runs `work` on a thread of its own; its one result comes back over the channel, which closes
// when the thread ends, so that a worker that went away is seen as such.
template <class Event, class Work>
std::shared_ptr<Channel<Event>> start_worker(HWND hwnd, Work work) {
  auto channel = std::make_shared<Channel<Event>>();
  std::thread([channel, hwnd, work = std::move(work)] {
    const ScopeGuard closer([&] { channel->close(); });
    channel->send(work());
    PostMessageW(hwnd, kMsgResults, 0, 0);
  }).detach();
  return channel;
}

TaskEvent done(const Status& status) {
  return status ? TaskEvent{TaskStage::succeeded, {}}
                : TaskEvent{TaskStage::failed, status.error().to_string()};
}

void start_check(WindowState& s, bool by_hand) {
  UpdateUi& u = s.update;
  u.last_check = SteadyClock::now();
  if (by_hand)
    u.pill = CheckPill::checking;
  auto result = start_worker<Result<UpdateDocument>>(s.hwnd, [settings = u.file] {
    auto server = update_server();
    if (!server)
      return Result<UpdateDocument>(std::move(server).error());
    return check_latest_version(*server, kUpdatePublicKey, settings,
                                static_cast<std::int64_t>(sys::unix_now()));
  });
  u.check = UpdateCheckTask{std::move(result), *u.last_check, by_hand};
}

// The check's answer, if it has one by now: the offered document or the failure ("请求超时"
// after 5 s, "请求失败" when its worker went away).
std::optional<Result<UpdateDocument>> check_answer(UpdateCheckTask& check) {
  Result<UpdateDocument> answer = Error("请求失败");
  switch (check.result->receive_until(SteadyClock::now(), answer)) {
    case Receive::value:
    case Receive::closed:
      return answer;
    case Receive::timeout:
      break;
  }
  if (SteadyClock::now() - check.started >= kUpdateCheckPatience)
    return Result<UpdateDocument>(Error("请求超时"));
  return std::nullopt;
}

bool collect_check(WindowState& s) {
  UpdateUi& u = s.update;
  if (!u.check)
    return false;
  auto answer = check_answer(*u.check);
  if (!answer)
    return false;
  const bool by_hand = u.check->by_hand;
  u.check.reset();
  const CheckOutcome outcome = check_outcome(*answer, kVersion, u.ignored, by_hand);
  if (outcome.pill)
    u.pill = *outcome.pill;
  // The pill has room for the gist only; why a check asked for by hand failed (no key, a
  // document out of date or a clock that is off) goes to the status line.
  if (by_hand && !*answer)
    set_status(s, answer->error().to_string());
  if (outcome.offer) {
    u.offer = outcome.offer;
    // Asked for from the settings page: the prompt takes the page's place.
    if (by_hand && s.overlay == Overlay::settings)
      close_settings(s);
  }
  return true;
}

bool open_offered_prompt(WindowState& s) {
  UpdateUi& u = s.update;
  if (!u.offer || s.overlay != Overlay::none || s.add_menu || s.account_menu_at || s.dragging_thumb)
    return false;
  // An open overlay keeps the docked panel where it is: opened out of sight, the prompt would
  // keep the panel from sliding back in.
  if (s.docked && (!s.shown || s.slide))
    return false;
  u.prompt = UpdatePrompt{*u.offer};
  u.offer.reset();
  s.overlay = Overlay::update;
  return true;
}

void close_prompt(WindowState& s) {
  UpdateUi& u = s.update;
  if (!u.prompt || u.prompt->downloading)
    return;
  if (u.prompt->skip) {
    if (auto saved = ignore_version(u.prompt->offer.version, u.ignored, u.file); !saved)
      set_status(s, fmt::format("保存失败：{}", saved.error().to_string()));
  }
  u.prompt.reset();
  if (s.overlay == Overlay::update)
    s.overlay = Overlay::none;
}

void start_update(WindowState& s) {
  UpdateUi& u = s.update;
  if (!u.prompt || u.prompt->downloading)
    return;
  u.prompt->downloading = true;
  u.preparing = start_worker<TaskEvent>(s.hwnd, [offer = u.prompt->offer, stopping = s.stopping] {
    auto server = update_server();
    if (!server)
      return done(std::move(server).error());
    auto site = running_update_site();
    if (!site)
      return done(std::move(site).error());
    return done(prepare_update(*server, offer, kUpdatePublicKey, *site, *stopping));
  });
}

bool collect_preparation(WindowState& s) {
  UpdateUi& u = s.update;
  if (!u.preparing)
    return false;
  TaskEvent event;
  const Receive got = u.preparing->receive_until(SteadyClock::now(), event);
  if (got == Receive::timeout)
    return false;
  u.preparing.reset();
  if (got == Receive::value && event.stage == TaskStage::succeeded) {
    // The updater is waiting for this process to end before it replaces the executable.
    u.handed_over = true;
    DestroyWindow(s.hwnd);
    return false;
  }
  u.prompt.reset();
  if (s.overlay == Overlay::update)
    s.overlay = Overlay::none;
  set_status(s,
             fmt::format("更新失败：{}", got == Receive::value ? event.text : "更新准备意外中断"));
  return true;
}

}  // namespace

bool update_tick(WindowState& s) {
  bool changed = collect_check(s);
  if (collect_preparation(s))
    changed = true;
  if (!s.hwnd || !IsWindow(s.hwnd))
    return false;
  if (open_offered_prompt(s))
    changed = true;
  UpdateUi& u = s.update;
  if (!u.check && (!u.last_check || SteadyClock::now() - *u.last_check >= kUpdateCheckEvery))
    start_check(s, false);
  return changed;
}

void check_for_update_by_hand(WindowState& s) {
  UpdateUi& u = s.update;
  if (u.check) {
    // An automatic check is on its way: its answer now counts as asked for.
    u.check->by_hand = true;
    u.pill = CheckPill::checking;
    return;
  }
  start_check(s, true);
}

void update_prompt_click(WindowState& s, Target target) {
  UpdateUi& u = s.update;
  if (!u.prompt || u.prompt->downloading)
    return;
  switch (target) {
    case Target::update_skip:
      u.prompt->skip = !u.prompt->skip;
      u.prompt->focus = PromptFocus::skip;
      break;
    case Target::update_cancel:
      close_prompt(s);
      break;
    case Target::update_confirm:
      start_update(s);
      break;
    default:
      break;
  }
}

void update_prompt_key(WindowState& s, PromptKey key) {
  UpdateUi& u = s.update;
  if (!u.prompt || u.prompt->downloading)
    return;
  switch (prompt_key(*u.prompt, key)) {
    case PromptAction::close:
      close_prompt(s);
      break;
    case PromptAction::update:
      start_update(s);
      break;
    case PromptAction::none:
      break;
  }
}

}  // namespace varnel
