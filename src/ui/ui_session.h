// What the window takes from the running bridges: every few seconds, while a bridge announces
// itself for this Codex home, a worker asks each one for its status; from the replies the window
// tells the user about automatic switches and shows the figures the back end reported for the
// account in use. The asking is here; the decisions are pure and tested natively.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appserver/usage.h"
#include "base/json.h"
#include "bridge/bridge_status.h"
#include "store/store.h"
#include "ui/ui_usage.h"

namespace varnel {

inline constexpr std::chrono::seconds kSessionPollEvery{10};

// The bridge's latest automatic switch (or its failure to find an account).
struct SessionReport {
  std::optional<AutoSwitchRecord> last;
  std::optional<ReportedUsage> usage;
  // The account a switch waits for the running turn to move to, or is being moved to.
  std::optional<std::string> switching;
  bool operator==(const SessionReport&) const = default;
};

// `autoSwitch.last`, `usage` and the switch under way (`pending`, else `applying`) of a status
// result; a part that is missing or malformed is none.
SessionReport read_session_report(const Json& status);

// One bridge as a poll found it; no report when its status request failed.
struct SessionSighting {
  std::uint32_t bridge_pid = 0;
  std::uint16_t port = 0;
  std::optional<SessionReport> report;
};

// Whether any bridge has announced itself in this data home: the cheap look before a poll.
bool any_session_file(const std::filesystem::path& data_home);
// Lists the live sessions of this Codex home and asks each for its status. Blocks for up to a
// few seconds per bridge: run it on a worker.
std::vector<SessionSighting> poll_sessions(const DataPaths& paths);

// The `at` of the latest automatic switch seen, per bridge (process ID and port); 0 for none.
using SeenSwitches = std::map<std::pair<std::uint32_t, std::uint16_t>, std::int64_t>;

// The automatic switches of a poll that the window has not told yet, oldest first. A bridge
// notes its choice before the switch is made (it waits for the running turn): one still under
// way is told once it is done. The first sight of a session only notes its latest switch, which
// happened before the window looked; a session that did not answer keeps what was seen of it,
// and one no longer listed is forgotten.
std::vector<AutoSwitchRecord> new_auto_switches(SeenSwitches& seen,
                                                const std::vector<SessionSighting>& sessions);

// The status line after an automatic switch: "已自动切换到 {to}：{from} 额度不足", or
// "没有可自动切换的账号" when none was left. `label` gives an account's name as the window shows
// it (masked or not).
std::string auto_switch_text(const AutoSwitchRecord& record,
                             const std::function<std::string(std::string_view id)>& label);

// Takes the reported figures into an account's row when they carry a window and are newer than
// the row's latest result (its own query, failed or not, or an earlier report). The reset
// credits, which a report lacks, are kept. True when taken.
bool take_reported_usage(AccountRefresh& row, const ReportedUsage& usage);

}  // namespace varnel
