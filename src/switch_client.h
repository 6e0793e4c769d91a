// The switcher's side of a seamless switch: the console commands switch, cancel-switch and
// seamless-status, and the window's switch action. Each reaches the bridge through the control
// channel; the switch itself happens in the bridge.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connection.h"
#include "store.h"
#include "usage.h"

namespace varnel {

Status switch_command(const DataPaths& paths,
                      std::string_view query,
                      bool dry_run,
                      const TextWriter& out);
Status cancel_switch_command(const DataPaths& paths, const TextWriter& out);
Status seamless_status_command(const DataPaths& paths, const TextWriter& out);

// The window's switch to `account_id`: connects (restarting Codex Desktop when it must), asks the
// bridge to switch and, when the switch waits for a running turn, polls once a second until it is
// done. `progress` gets the texts to show meanwhile; the result is the final text to show.
Result<std::string> window_switch(const DataPaths& paths,
                                  const std::string& account_id,
                                  const TextWriter& progress);

}  // namespace varnel
