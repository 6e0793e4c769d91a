/*
 * Carries out the switcher's side of a seamless switch by sending control requests to a bridge
 * session and reporting the outcome as text through the given writer. A switch first goes through
 * prepare_switch, then connect_seamless, then a "switch" request to the one ready session; the
 * bridge answers either applied or queued. The window's switch goes further when the answer is
 * queued: it polls that session's status once a second until nothing is pending. Cancel goes to
 * every ready session, and status gathers what each responding session reports.
 */
#include "switch_client.h"

#include <fmt/format.h>

#include <thread>

#include "bridge.h"
#include "sys/fs.h"

namespace varnel {

namespace {

constexpr char kApplied[] = "已切换，下一轮使用所选账号；窗口保持打开";

// The one ready bridge a switch can go to.
Result<SessionRecord> the_ready_session(const DataPaths& paths) {
  // Exactly one ready session is accepted: none, or more than one sharing the Codex home, is an
  // error and no request is sent.
  auto ready = ready_sessions(paths);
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

Result<std::string> request_switch(const DataPaths& paths, const std::string& account_id) {
  auto session = the_ready_session(paths);
  if (!session)
    return std::move(session).error();
  auto result = control_request(*session, "switch", account_id);
  if (!result)
    return std::move(result).error();
  // Only an object whose "state" equals "queued" counts as queued; any other reply, a non-object
  // one included, is taken as applied.
  const bool queued = result->is_object() && result->value("state", Json()) == "queued";
  return std::string(queued ? "queued" : "applied");
}

}  // namespace

Status switch_command(const DataPaths& paths,
                      std::string_view query,
                      bool dry_run,
                      const TextWriter& out) {
  // Runs before the dry-run branch, so an unknown query or disagreeing credentials fail even in a
  // dry run; it may also repair the index.
  auto plan = prepare_switch(paths, query);
  if (!plan)
    return std::move(plan).error();
  if (dry_run) {
    auto ready = ready_sessions(paths);
    if (!ready)
      return std::move(ready).error();
    out(fmt::format("演练：切换到 {}；不会关闭窗口或修改账号。\n", account_label(plan->target)));
    out(fmt::format("可用无感后台：{}\n", ready->size()));
    return {};
  }
  if (auto connected = connect_seamless(paths, out); !connected)
    return connected;
  // Looks up the ready session again, after connect_seamless, rather than reusing the count taken
  // for the dry run.
  auto state = request_switch(paths, plan->target.id);
  if (!state)
    return std::move(state).error();
  if (*state == "queued") {
    out("已安排切换，等待当前轮完成；窗口保持打开。可用 seamless-status 查看、cancel-switch "
        "取消。\n");
  } else {
    out("已切换，下一轮使用所选账号。\n");
  }
  out("已经开着的终端 codex 进程仍是旧账号，需要新开一个进程。\n");
  return {};
}

Status cancel_switch_command(const DataPaths& paths, const TextWriter& out) {
  auto ready = ready_sessions(paths);
  if (!ready)
    return std::move(ready).error();
  // Stops at the first session whose cancel fails, leaving earlier ones already cancelled; with no
  // ready sessions the success message is still printed.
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
  auto responding = responding_sessions(paths);
  if (!responding)
    return std::move(responding).error();
  Json sessions = Json::array();
  for (auto& entry : *responding)
    sessions.push_back(std::move(entry.status));
  out(dump_pretty(Json{{"installed", *installed}, {"sessions", std::move(sessions)}}) + "\n");
  return {};
}

Result<std::string> window_switch(const DataPaths& paths,
                                  const std::string& account_id,
                                  const TextWriter& progress) {
  if (auto connected = connect_seamless(paths, progress); !connected)
    return std::move(connected).error();
  auto state = request_switch(paths, account_id);
  if (!state)
    return std::move(state).error();
  if (*state == "applied")
    return std::string(kApplied);

  progress("正在切号，等待当前对话结束后自动切换");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto ready = ready_sessions(paths);
    // Each pass needs exactly one ready session; a failed lookup counts as a disconnect too.
    if (!ready || ready->size() != 1)
      return Error("等待期间无感后台断开，请重新检查当前账号");
    auto status = control_request(ready->front().session, "status", std::nullopt);
    if (!status)
      return std::move(status).error();
    // Keeps waiting while the reply is not an object or "pending" is still set; once it is clear,
    // an error text wins, then an active account equal to the target means applied, and anything
    // else is read as a cancelled switch.
    if (!status->is_object() || !(*status)["pending"].is_null())
      continue;
    if (const auto& last_error = (*status)["lastError"]; last_error.is_string())
      return Error(last_error.get<std::string>());
    if ((*status)["active"] == account_id)
      return std::string(kApplied);
    return std::string("已取消等待中的换号，账号未改动");
  }
}

}  // namespace varnel
