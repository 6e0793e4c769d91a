// Getting Codex Desktop talking to a bridge: the connection lock, the switcher's view of the
// running bridges (which answer, which are ready, whether exactly one can take a switch), and the
// connect flow that installs the bridge and, only when no bridge can be reached, restarts Codex
// Desktop so that it starts one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text_writer.h"
#include "bridge/control_protocol.h"
#include "store/store.h"
#include "sys/lock.h"

namespace varnel {

// "Local\VarnelConnection-" and 16 hex digits of a hash of the lower-cased Codex home, so that two
// spellings of one folder that differ only in letter case share the lock.
std::string connection_lock_name(const std::filesystem::path& codex_home);
// Held until destroyed. On Windows a named mutex: release it on the thread that took it.
Result<sys::NamedLock> acquire_connection_lock(const std::filesystem::path& codex_home);

inline constexpr char kSeamlessReady[] = "无感连接已就绪，选择账号即可换号";

struct BridgeStatus {
  SessionRecord session;
  Json status;
};

// Ready with protocol 1: a bridge that can take a switch.
bool is_usable_status(const Json& status);

// Those whose "status" request succeeds.
Result<std::vector<BridgeStatus>> responding_bridges(const DataPaths& paths);
// Those whose status says ready.
Result<std::vector<BridgeStatus>> ready_bridges(const DataPaths& paths);
// One or none; two or more is an error, as a switch could not tell which Desktop it talks to.
Result<std::size_t> usable_bridge_count(const DataPaths& paths);

// What the connect flow does outside this module, so that it can run against doubles.
struct ConnectSteps {
  std::function<Result<std::vector<SessionRecord>>(const DataPaths&)> list_sessions;
  std::function<Result<Json>(const SessionRecord&)> query_status;
  // Takes the data home; gives the bridge executable's path.
  std::function<Result<std::filesystem::path>(const std::filesystem::path&)> install_bridge;
  // Codex Desktop's executable.
  std::function<Result<std::filesystem::path>()> locate_desktop;
  std::function<bool(const std::filesystem::path& exe)> desktop_running;
  std::function<Status(const std::filesystem::path& exe, const TextWriter& out)> close_desktop;
  std::function<Status(const std::filesystem::path& exe,
                       const std::filesystem::path& cli_path,
                       const std::filesystem::path& codex_home)>
      relaunch_desktop;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Optional: true once the program is on its way out. The flow then stops where it has changed
  // nothing yet, but a Desktop it has closed is always opened again first.
  std::function<bool()> stopping;
};

inline constexpr char kConnectStopped[] = "程序正在退出，已停止连接；账号未改动";

// Makes sure exactly one usable bridge serves this Codex home, installing the bridge and
// restarting Codex Desktop when none does. Holds the connection lock throughout. Prints progress
// lines on `out`; nothing on success.
Status connect_seamless(const DataPaths& paths, const ConnectSteps& steps, const TextWriter& out);
// The same with the real steps.
ConnectSteps real_connect_steps();
Status connect_seamless(const DataPaths& paths, const TextWriter& out);

// The window's look without touching anything: kSeamlessReady when exactly one usable bridge
// runs.
Result<std::string> check_seamless_ready(const DataPaths& paths);

}  // namespace varnel
