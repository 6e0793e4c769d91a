/*
 * Drives a seamless switch from the switcher's side: it finds the single ready bridge, sends it a
 * "switch" control request and, when no reply comes in time, polls the bridge's status until the
 * outcome shows. switch_command and window_switch both go through request_switch; the window keeps
 * polling without a deadline when the switch is queued behind a running turn, and lets `stopping`
 * end that wait. switch_auto_command queries usage for each account but the current one, picks a
 * target with choose_auto_target and hands it to switch_command. cancel_switch_command and
 * seamless_status_command send one request to each ready or responding bridge.
 */
#include "bridge/switch_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "bridge/auto_switch.h"
#include "bridge/connect_flow.h"
#include "bridge/control_protocol.h"
#include "bridge/installer.h"
#include "store/codex.h"
#include "store/codex_config.h"
#include "sys/calendar.h"
#include "sys/fs.h"

namespace varnel {

namespace {

constexpr char kApplied[] = "已切换，下一轮使用所选账号；窗口保持打开";

// The one ready bridge a switch can go to.
Result<SessionRecord> the_ready_bridge(const DataPaths& paths) {
  // Errors from ready_bridges pass through; both no bridge and several bridges are refused, so a
  // switch never has to guess which Desktop it talks to.
  auto ready = ready_bridges(paths);
  if (!ready)
    return std::move(ready).error();
  if (ready->empty())
    return Error("无感后台未连接，账号未改动");
  if (ready->size() > 1) {
    return Error(
        "发现多个使用同一 Codex 目录的后台，暂不支持同时切换；请只保留一个 Desktop 后台。");
  }
  return ready->front().session;
}

using Clock = std::chrono::steady_clock;

constexpr char kCancelled[] = "已取消等待中的换号，账号未改动";
constexpr char kGoneWhileWaiting[] = "等待期间无感后台断开，请重新检查当前账号";
constexpr char kWaitingForBridge[] = "正在等待无感后台完成切换…";
// A switch the bridge took but did not answer within the reply time-out (slow refreshes, slow
// requests to the back end, a rollback) gets this much longer to show its outcome.
constexpr auto kOutcomeWait = std::chrono::seconds(120);

// The bridge's status as a switch watch wants it.
SwitchWatch watch_bridge(const DataPaths& paths, const SessionRecord& session) {
  SwitchWatch watch;
  // Captures copies of paths and session so the watch stays usable after this call. The bridge
  // counts as gone (an empty optional) when its pid and port no longer appear among the listed
  // sessions or the status request gets kDisconnected; any other failure is returned as an error,
  // which watch_switch answers by asking again.
  watch.status = [paths, session]() -> Result<std::optional<Json>> {
    auto listed = list_sessions(paths);
    if (!listed)
      return std::move(listed).error();
    const bool alive = std::any_of(listed->begin(), listed->end(), [&](const auto& s) {
      return s.bridge_pid == session.bridge_pid && s.port == session.port;
    });
    if (!alive)
      return std::optional<Json>();
    auto status = send_control_request(session, "status", std::nullopt);
    if (!status && status.error().message() == kDisconnected)
      return std::optional<Json>();  // nothing listens any more
    if (!status)
      return std::move(status).error();
    return std::optional<Json>(std::move(*status));
  };
  watch.now = [] { return Clock::now(); };
  watch.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return watch;
}

enum class SwitchState { applied, queued, cancelled };

// Asks the one ready bridge to switch. A reply that does not come in time is not taken for a
// failure: the bridge has the request, and its status tells what became of it.
Result<SwitchState> request_switch(const DataPaths& paths,
                                   const std::string& account_id,
                                   const TextWriter& progress) {
  auto session = the_ready_bridge(paths);
  if (!session)
    return std::move(session).error();
  auto result = send_control_request(*session, "switch", account_id);
  // kNoReply means the request was written but no reply came back, so the bridge may already be
  // acting on it; instead of failing, its status is watched for up to kOutcomeWait. A
  // kDisconnected failure falls through to the plain error return below.
  if (!result && result.error().message() == kNoReply) {
    progress(kWaitingForBridge);
    auto end = watch_switch(account_id, watch_bridge(paths, *session), kDisconnected,
                            Clock::now() + kOutcomeWait);
    if (!end)
      return std::move(end).error();
    // A watched outcome is never queued: watch_switch only returns once the switch has left both
    // "applying" and "pending".
    return *end == SwitchEnd::applied ? SwitchState::applied : SwitchState::cancelled;
  }
  if (!result)
    return std::move(result).error();
  // Any result that is not an object with state "queued" counts as applied, a null result
  // included.
  const bool queued = result->is_object() && result->value("state", Json()) == "queued";
  return queued ? SwitchState::queued : SwitchState::applied;
}

}  // namespace

Status switch_command(const DataPaths& paths,
                      std::string_view query,
                      bool dry_run,
                      const TextWriter& out) {
  auto plan = prepare_switch(paths, query);
  if (!plan)
    return std::move(plan).error();
  // A dry run only reports the target and how many ready bridges there are; it neither connects
  // nor sends a request.
  if (dry_run) {
    auto ready = ready_bridges(paths);
    if (!ready)
      return std::move(ready).error();
    out(fmt::format("演练：切换到 {}；不会关闭窗口或修改账号。\n", account_label(plan->target)));
    out(fmt::format("可用无感后台：{}\n", ready->size()));
    return {};
  }
  // Connecting may install the bridge and restart Codex Desktop before the switch is asked for.
  if (auto connected = connect_seamless(paths, out); !connected)
    return connected;
  auto state = request_switch(paths, plan->target.id,
                              [&](std::string_view text) { out(std::string(text) + "\n"); });
  if (!state)
    return std::move(state).error();
  if (*state == SwitchState::cancelled)
    return Error(kCancelled);
  if (*state == SwitchState::queued) {
    out("已安排切换，等待当前轮完成；窗口保持打开。可用 seamless-status 查看、cancel-switch "
        "取消。\n");
  } else {
    out("已切换，下一轮使用所选账号。\n");
  }
  out("已经开着的终端 codex 进程仍是旧账号，需要新开一个进程。\n");
  return {};
}

Status switch_auto_command(const DataPaths& paths,
                           bool dry_run,
                           const TextWriter& out,
                           const EnvLookup& env) {
  if (auto store = require_file_credential_store(paths.codex_home); !store)
    return store;
  auto index = load_index(paths.data_home);
  if (!index)
    return std::move(index).error();
  const auto exe = find_codex(env);
  if (!exe) {
    std::string report = usage_search_report(env);
    report.pop_back();  // the line break the error's own line adds
    return Error(std::move(report));
  }
  // The login Codex really uses is the current account (none when Codex is logged out); the
  // index's note of it only when that cannot be read.
  std::optional<std::string> current = index->active;
  // A failed read keeps the index's note; a read that succeeds with nobody logged in clears
  // `current`, so every account becomes a candidate.
  if (auto live = read_current_login(paths.codex_home))
    current = *live ? std::optional<std::string>((*live)->identity.account_id) : std::nullopt;

  std::vector<AccountFigures> figures;
  for (const auto& record : index->accounts) {
    // With `current` empty this comparison is always false, so no account is skipped.
    if (record.id == current)
      continue;  // never a candidate, so not worth a query
    auto usage = query_account_usage(*exe, paths, record.id);
    // An account whose query failed still gets an entry, with no usage and the time of the query,
    // so choose_auto_target sees it too.
    figures.push_back({record.id, usage ? std::optional(*usage) : std::nullopt,
                       static_cast<std::int64_t>(sys::unix_now())});
  }
  const int below = load_auto_switch(paths.data_home).below;
  const auto chosen = choose_auto_target(figures, current.value_or(""), below,
                                         static_cast<std::int64_t>(sys::unix_now()));
  if (!chosen)
    return Error(fmt::format("{}：其他账号额度都低于 {}% 或需要重新登录", kNoAutoTarget, below));

  // Expects the chosen id to name an entry of `figures` whose usage is present; both dereferences
  // rely on it.
  const auto& usage = *std::find_if(figures.begin(), figures.end(), [&](const auto& f) {
                         return f.id == *chosen;
                       })->usage;
  const std::string label = account_label(*find_account(*index, *chosen));
  // The five-hour figure is printed only when there is one; the weekly figure is always printed.
  if (usage.five_hour_remaining) {
    out(fmt::format("自动选择：{}（5 小时剩余 {}%，每周剩余 {}%）\n", label,
                    *usage.five_hour_remaining, *usage.weekly_remaining));
  } else {
    out(fmt::format("自动选择：{}（每周剩余 {}%）\n", label, *usage.weekly_remaining));
  }
  return switch_command(paths, *chosen, dry_run, out);
}

Status cancel_switch_command(const DataPaths& paths, const TextWriter& out) {
  auto ready = ready_bridges(paths);
  if (!ready)
    return std::move(ready).error();
  // Cancels on every ready bridge in turn and stops at the first failure; control_request reports
  // a missing reply as kDisconnected.
  for (const auto& entry : *ready) {
    if (auto cancelled = control_request(entry.session, "cancel", std::nullopt); !cancelled)
      return std::move(cancelled).error();
  }
  out("已取消等待中的换号请求。\n");
  return {};
}

Status seamless_status_command(const DataPaths& paths, const TextWriter& out) {
  auto installed = seamless_installed(paths.data_home);
  if (!installed)
    return std::move(installed).error();
  auto responding = responding_bridges(paths);
  if (!responding)
    return std::move(responding).error();
  Json sessions = Json::array();
  for (auto& entry : *responding)
    sessions.push_back(std::move(entry.status));
  out(dump_pretty(Json{{"installed", *installed}, {"sessions", std::move(sessions)}}) + "\n");
  return {};
}

std::optional<Result<SwitchEnd>> switch_outcome(const Json& status, std::string_view account_id) {
  if (!status.is_object())
    return std::nullopt;
  // True only when the key is present, is a string and equals the account asked for.
  const auto is_target = [&](const char* key) {
    const auto it = status.find(key);
    return it != status.end() && it->is_string() && it->get<std::string>() == account_id;
  };
  if (is_target("applying") || is_target("pending"))
    return std::nullopt;
  // Some other switch still pending: ours was replaced or never taken; its status says no more.
  if (const auto pending = status.find("pending"); pending != status.end() && !pending->is_null())
    return std::nullopt;
  // A string lastError wins over the active account. Otherwise, for account "a", a status with
  // active "a" gives applied, and one with active "b" and a null pending gives cancelled.
  if (const auto last_error = status.find("lastError");
      last_error != status.end() && last_error->is_string()) {
    return Result<SwitchEnd>(Error(last_error->get<std::string>()));
  }
  return Result<SwitchEnd>(is_target("active") ? SwitchEnd::applied : SwitchEnd::cancelled);
}

Result<SwitchEnd> watch_switch(std::string_view account_id,
                               const SwitchWatch& watch,
                               std::string_view gone,
                               std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto status = watch.status();
    // A status that did not come is no verdict while the bridge lives: ask again.
    if (status && !*status)
      return Error(std::string(gone));
    if (status) {
      if (auto outcome = switch_outcome(**status, account_id))
        return std::move(*outcome);
    }
    // The deadline is checked only after a status query, so at least one query runs even when it
    // has already passed; with no deadline this loop never times out.
    if (deadline && watch.now() >= *deadline)
      return Error(kSwitchWaitTimedOut);
    watch.sleep(std::chrono::seconds(1));
  }
}

Result<std::string> window_switch(const DataPaths& paths,
                                  const std::string& account_id,
                                  const TextWriter& progress,
                                  const std::function<bool()>& stopping) {
  auto steps = real_connect_steps();
  steps.stopping = stopping;
  if (auto connected = connect_seamless(paths, steps, progress); !connected)
    return std::move(connected).error();
  // Stops after connecting but before the switch request, when nothing about the account has
  // changed yet.
  if (stopping())
    return Error(kConnectStopped);
  auto state = request_switch(paths, account_id, progress);
  if (!state)
    return std::move(state).error();
  // An applied or cancelled switch ends here; only a queued one goes on to wait for the running
  // turn.
  if (*state == SwitchState::applied)
    return std::string(kApplied);
  if (*state == SwitchState::cancelled)
    return std::string(kCancelled);

  progress("正在切号，等待当前对话结束后自动切换");
  // As long as the turn runs: no limit.
  auto session = the_ready_bridge(paths);
  if (!session)
    return Error(kGoneWhileWaiting);
  auto watch = watch_bridge(paths, *session);
  // Once `stopping` turns true the wrapped status reports the bridge as gone, so watch_switch
  // returns kGoneWhileWaiting on its next pass instead of polling on. `stopping` is captured by
  // reference and outlives `watch`.
  watch.status = [asked = std::move(watch.status), &stopping] {
    return stopping() ? Result<std::optional<Json>>(std::optional<Json>()) : asked();
  };
  auto end = watch_switch(account_id, watch, kGoneWhileWaiting, std::nullopt);
  if (!end)
    return std::move(end).error();
  return std::string(*end == SwitchEnd::applied ? kApplied : kCancelled);
}

}  // namespace varnel
