// The connect flow wired to the real world: session files and the control channel, the bridge
// installation, Codex Desktop, the steady clock.
#include <thread>

#include "bridge/connect_flow.h"
#include "bridge/control_protocol.h"
#include "bridge/desktop.h"
#include "bridge/installer.h"

namespace varnel {

// Builds the step table that connect_seamless drives, with each entry forwarding to the real
// function, so the flow itself only ever sees these callables.
ConnectSteps real_connect_steps() {
  ConnectSteps steps;
  steps.list_sessions = [](const DataPaths& paths) { return list_sessions(paths); };
  steps.query_status = [](const SessionRecord& session) {
    // Status requests carry no account, and control_request reports a missed reply as
    // kDisconnected.
    return control_request(session, "status", std::nullopt);
  };
  steps.install_bridge = [](const std::filesystem::path& data_home) {
    return install_bridge(data_home);
  };
  // Passes on only the executable path and drops any app ID; a location error is returned
  // unchanged.
  steps.locate_desktop = []() -> Result<std::filesystem::path> {
    auto install = locate_desktop();
    if (!install)
      return std::move(install).error();
    return std::move(install->exe);
  };
  steps.desktop_running = [](const std::filesystem::path& exe) {
    // Running means at least one process in the snapshot has this exact executable path, compared
    // ignoring ASCII case.
    return !running_desktop(exe).empty();
  };
  steps.close_desktop = [](const std::filesystem::path& exe, const TextWriter& out) {
    return close_desktop(exe, out);
  };
  steps.relaunch_desktop = [](const std::filesystem::path& exe,
                              const std::filesystem::path& cli_path,
                              const std::filesystem::path& codex_home) {
    return relaunch_desktop(exe, cli_path, codex_home);
  };
  // The steady clock keeps the flow's waiting unaffected by wall-clock changes.
  steps.now = [] { return std::chrono::steady_clock::now(); };
  steps.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  return steps;
}

// Runs the generic flow with the real steps.
Status connect_seamless(const DataPaths& paths, const TextWriter& out) {
  return connect_seamless(paths, real_connect_steps(), out);
}

}  // namespace varnel
