// The switcher's side of a seamless switch: the console commands switch, cancel-switch and
// seamless-status, and the window's switch action. Each reaches the bridge through the control
// channel; the switch itself happens in the bridge.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env_lookup.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text_writer.h"
#include "store/store.h"

namespace varnel {

Status switch_command(const DataPaths& paths,
                      std::string_view query,
                      bool dry_run,
                      const TextWriter& out);
// `switch --auto`: queries the other accounts one after another, reports the one automatic
// switching would move to, and switches there as switch_command does.
Status switch_auto_command(const DataPaths& paths,
                           bool dry_run,
                           const TextWriter& out,
                           const EnvLookup& env);
Status cancel_switch_command(const DataPaths& paths, const TextWriter& out);
Status seamless_status_command(const DataPaths& paths, const TextWriter& out);

// ---- Waiting for a switch's outcome

enum class SwitchEnd { applied, cancelled };

// What a bridge's status says of the switch to `account_id` it was asked for: none while it still
// works on it (applying it, or waiting for the running turn to end), else the outcome, or the
// bridge's last error.
std::optional<Result<SwitchEnd>> switch_outcome(const Json& status, std::string_view account_id);

struct SwitchWatch {
  // The bridge's status: none once the bridge is really gone (its process ended, its file was
  // removed, or nothing listens on its port); an error while it lives but did not answer.
  std::function<Result<std::optional<Json>>()> status;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr char kSwitchWaitTimedOut[] =
    "等待无感后台完成切换超时；请用 seamless-status 查看当前账号";

// Asks once a second until the outcome is known; `gone` is the error when the bridge is gone,
// kSwitchWaitTimedOut when `deadline` passes first (none: no limit).
Result<SwitchEnd> watch_switch(std::string_view account_id,
                               const SwitchWatch& watch,
                               std::string_view gone,
                               std::optional<std::chrono::steady_clock::time_point> deadline);

// The window's switch to `account_id`: connects (restarting Codex Desktop when it must), asks the
// bridge to switch and, when the switch waits for a running turn, polls once a second until it is
// done. `progress` gets the texts to show meanwhile; the result is the final text to show. Once
// `stopping` says so the switch ends as soon as Codex Desktop is not left closed.
Result<std::string> window_switch(const DataPaths& paths,
                                  const std::string& account_id,
                                  const TextWriter& progress,
                                  const std::function<bool()>& stopping);

}  // namespace varnel
