/*
 * Makes sure Codex Desktop has one usable bridge, installing the bridge and restarting Desktop
 * only when none can be reached. ConnectFlow::run holds the connection lock for its whole run and
 * does every outside action through ConnectSteps, polling each bridge's status with list_sessions
 * and query_status between steps. Two usable bridges are an error at every count. Stopping is
 * checked before the steps that close or relaunch Desktop. The free functions give the switcher
 * the same view of bridges through the real session listing and control requests.
 */
#include "bridge/connect_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "store/codex_config.h"
#include "sys/fs.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

constexpr char kLockUnavailable[] = "无法创建无感连接锁";
constexpr char kLockHeld[] = "另一个切号器正在连接 Codex，请稍候重试";
constexpr char kTwoBridges[] = "同一目录有多个 Codex 后台，请关闭多余的后台后重试；账号未改动";
constexpr char kNotResponding[] =
    "无感后台暂未响应，已保留当前 Codex；请稍后重试，不会因查询超时重启客户端";
constexpr char kWaitingForTurns[] = "等待当前轮结束，随后自动重新连接 Codex；账号未改动…\n";
constexpr char kReopening[] = "正在自动连接，将重新打开 Codex；账号未改动…\n";
constexpr char kRelaunchedNotReady[] =
    "Codex 已重新打开，但无感连接没有就绪。账号未改动；可从托盘选择“重新连接 Codex”重试";
constexpr char kNotReady[] = "无感连接暂未就绪；当前 Codex 已保留，切号时会重新检查";

Result<Json> query_status(const SessionRecord& session) {
  return control_request(session, "status", std::nullopt);
}

// A bridge whose request fails is dropped silently; only a failure to list the sessions is an
// error.
Result<std::vector<BridgeStatus>> answered(const DataPaths& paths,
                                           const std::function<bool(const Json&)>& keep) {
  auto sessions = list_sessions(paths);
  if (!sessions)
    return std::move(sessions).error();
  std::vector<BridgeStatus> out;
  for (auto& session : *sessions) {
    auto status = query_status(session);
    if (status && keep(*status))
      out.push_back({std::move(session), std::move(*status)});
  }
  return out;
}

// Only a boolean ready equal to the one asked for counts, so a missing or non-boolean ready
// matches neither true nor false.
bool says_ready(const Json& status, bool ready) {
  if (!status.is_object())
    return false;
  const auto it = status.find("ready");
  return it != status.end() && it->is_boolean() && it->get<bool>() == ready;
}

bool has_running_turns(const Json& status) {
  if (!status.is_object())
    return false;
  const auto it = status.find("activeTurns");
  // A missing or non-numeric activeTurns reads as idle.
  return it != status.end() && it->is_number() && *it > 0;
}

class ConnectFlow {
 public:
  ConnectFlow(const DataPaths& paths, const ConnectSteps& steps, const TextWriter& out)
      : paths_(paths), steps_(steps), out_(out) {}

  Status run() {
    // Taken first, so a second switcher fails with kLockHeld instead of also restarting Desktop;
    // it is released when run returns.
    auto lock = acquire_connection_lock(paths_.codex_home);
    if (!lock)
      return std::move(lock).error();

    auto sessions = steps_.list_sessions(paths_);
    if (!sessions)
      return std::move(sessions).error();
    // count_usable fails on two usable bridges, which ends the flow before anything is changed.
    auto count = count_usable(*sessions);
    if (!count)
      return std::move(count).error();
    // Exactly one usable bridge: the bridge is reinstalled and Desktop is left alone.
    if (*count == 1)
      return install();

    if (!sessions->empty()) {
      // A bridge that is starting, or busy, may answer soon; restarting Desktop under it would
      // cost the user the conversation state for nothing.
      auto usable = poll_usable(350ms, 8s);
      if (!usable)
        return std::move(usable).error();
      if (*usable)
        return install();
      // No bridge became usable within 8 s, so classify_stragglers chooses between ending quietly,
      // restarting Desktop or refusing.
      auto go_on = classify_stragglers();
      if (!go_on)
        return std::move(go_on).error();
      // One became usable after the polling ended; the flow ends here without installing the
      // bridge.
      if (!*go_on)
        return {};
    }

    auto bridge = steps_.install_bridge(paths_.data_home);
    if (!bridge)
      return std::move(bridge).error();

    // Desktop is not touched while any bridge reports active turns.
    auto turns_done = wait_for_turns();
    if (!turns_done)
      return std::move(turns_done).error();
    if (*turns_done)
      return {};

    // Stopping is checked here and again before Desktop is closed, so a stop never leaves Desktop
    // closed.
    if (stopping())
      return Error(kConnectStopped);
    auto desktop = steps_.locate_desktop();
    if (!desktop)
      return std::move(desktop).error();
    const bool running = steps_.desktop_running(*desktop);
    // A running Desktop gets 3 s more to bring up a usable bridge before it is closed.
    if (running) {
      auto usable = poll_usable(250ms, 3s);
      if (!usable)
        return std::move(usable).error();
      if (*usable)
        return {};
    }

    if (stopping())
      return Error(kConnectStopped);
    out_(kReopening);
    // Once Desktop is closed, no stopping check comes before it is relaunched with the freshly
    // installed bridge as its CLI.
    if (running) {
      if (auto closed = steps_.close_desktop(*desktop, out_); !closed)
        return closed;
    }
    if (auto launched = steps_.relaunch_desktop(*desktop, *bridge, paths_.codex_home); !launched)
      return launched;

    // The relaunched Desktop gets up to 30 s, polled every 300 ms, to start a usable bridge.
    auto usable = poll_usable(300ms, 30s);
    if (!usable)
      return std::move(usable).error();
    if (!*usable)
      return Error(kRelaunchedNotReady);
    return {};
  }

 private:
  Status install() {
    auto bridge = steps_.install_bridge(paths_.data_home);
    if (!bridge)
      return std::move(bridge).error();
    return {};
  }

  Result<std::size_t> count_usable(const std::vector<SessionRecord>& sessions) {
    std::size_t count = 0;
    for (const auto& session : sessions) {
      auto status = steps_.query_status(session);
      if (status && is_usable_status(*status))
        ++count;
    }
    // Two usable bridges would leave a switch unable to tell which Desktop it talks to.
    if (count > 1)
      return Error(kTwoBridges);
    return count;
  }

  Result<std::size_t> usable_count() {
    auto sessions = steps_.list_sessions(paths_);
    if (!sessions)
      return std::move(sessions).error();
    return count_usable(*sessions);
  }

  // stopping is optional in ConnectSteps; an empty function means never stopping.
  bool stopping() const { return steps_.stopping && steps_.stopping(); }

  // True as soon as one bridge is usable; false when `limit` has passed without one, or the
  // program is on its way out.
  Result<bool> poll_usable(std::chrono::milliseconds every, std::chrono::milliseconds limit) {
    const auto deadline = steps_.now() + limit;
    // Sleeps before each check, so the first query comes one interval in; with 350 ms and 8 s that
    // is at most 23 checks.
    while (steps_.now() < deadline && !stopping()) {
      steps_.sleep(every);
      auto count = usable_count();
      if (!count)
        return std::move(count).error();
      if (*count == 1)
        return true;
    }
    return false;
  }

  // After the patient polling: whether to go on and restart Desktop. Done (false) when one
  // became usable meanwhile; an error when bridges are there but silent, since a bridge that
  // does not answer may still be serving a conversation.
  Result<bool> classify_stragglers() {
    auto sessions = steps_.list_sessions(paths_);
    if (!sessions)
      return std::move(sessions).error();
    std::size_t unresponsive = 0;
    std::size_t not_ready = 0;
    for (const auto& session : *sessions) {
      auto status = steps_.query_status(session);
      if (status && is_usable_status(*status))
        return false;
      // A bridge that answers with ready false counts as starting; a failed query or any other
      // status counts as unresponsive.
      if (status && says_ready(*status, false))
        ++not_ready;
      else
        ++unresponsive;
    }
    // Only bridges that answered as not ready are left, so restarting Desktop may go ahead.
    if (unresponsive == 0 && not_ready > 0)
      return true;
    // A second listing decides: if any session remains the flow refuses with kNotResponding, and
    // if none is left a restart loses nothing.
    auto again = steps_.list_sessions(paths_);
    if (!again)
      return std::move(again).error();
    if (!again->empty())
      return Error(kNotResponding);
    return true;
  }

  // Restarting Desktop in the middle of a turn would cut the answer off, so we wait for every
  // answering bridge to go idle. True when a bridge became usable while we waited.
  Result<bool> wait_for_turns() {
    bool told = false;
    for (;;) {
      auto sessions = steps_.list_sessions(paths_);
      if (!sessions)
        return std::move(sessions).error();
      // A bridge whose query fails is not counted as busy.
      const bool busy = std::any_of(sessions->begin(), sessions->end(), [&](const auto& session) {
        auto status = steps_.query_status(session);
        return status && has_running_turns(*status);
      });
      if (!busy)
        return false;
      if (stopping())
        return Error(kConnectStopped);
      // The waiting message is printed once, however long the wait lasts.
      if (!told) {
        out_(kWaitingForTurns);
        told = true;
      }
      // There is no time limit: the loop ends only when turns finish, a bridge becomes usable, a
      // step fails or stopping is set while busy.
      steps_.sleep(500ms);
      auto count = usable_count();
      if (!count)
        return std::move(count).error();
      if (*count == 1)
        return true;
    }
  }

  const DataPaths& paths_;
  const ConnectSteps& steps_;
  const TextWriter& out_;
};

}  // namespace

std::string connection_lock_name(const std::filesystem::path& codex_home) {
  // Base-31 polynomial hash over the lower-cased path's bytes, wrapping modulo 2^64; for "ab" it
  // is 97*31+98 = 3105, formatted as 0000000000000c21.
  std::uint64_t hash = 0;
  for (const char c : ascii_lower(sys::path_text(codex_home))) {
    hash = hash * 31 + static_cast<unsigned char>(c);
  }
  return fmt::format("Local\\VarnelConnection-{:016x}", hash);
}

Result<sys::NamedLock> acquire_connection_lock(const std::filesystem::path& codex_home) {
  auto lock = sys::NamedLock::try_acquire(connection_lock_name(codex_home));
  if (!lock)
    return Error(kLockUnavailable, std::move(lock).error());
  // The lock call itself worked, but another holder has the lock.
  if (!*lock)
    return Error(kLockHeld);
  return std::move(**lock);
}

bool is_usable_status(const Json& status) {
  if (!says_ready(status, true))
    return false;
  const auto protocol = status.find("protocol");
  // protocol must be the integer 1; 1.0 or "1" do not count.
  return protocol != status.end() && protocol->is_number_integer() && *protocol == 1;
}

Result<std::vector<BridgeStatus>> responding_bridges(const DataPaths& paths) {
  return answered(paths, [](const Json&) { return true; });
}

Result<std::vector<BridgeStatus>> ready_bridges(const DataPaths& paths) {
  return answered(paths, [](const Json& status) { return says_ready(status, true); });
}

Result<std::size_t> usable_bridge_count(const DataPaths& paths) {
  auto ready = answered(paths, is_usable_status);
  if (!ready)
    return std::move(ready).error();
  if (ready->size() > 1)
    return Error(kTwoBridges);
  return ready->size();
}

Status connect_seamless(const DataPaths& paths, const ConnectSteps& steps, const TextWriter& out) {
  // Fails early, before the lock is taken, when require_file_credential_store rejects the Codex
  // home.
  if (auto store = require_file_credential_store(paths.codex_home); !store)
    return store;
  return ConnectFlow(paths, steps, out).run();
}

Result<std::string> check_seamless_ready(const DataPaths& paths) {
  // A listing failure is wrapped in kNotReady, and zero or two usable bridges give a plain
  // kNotReady.
  auto usable = answered(paths, is_usable_status);
  if (!usable)
    return Error(kNotReady, std::move(usable).error());
  if (usable->size() != 1)
    return Error(kNotReady);
  return std::string(kSeamlessReady);
}

}  // namespace varnel
