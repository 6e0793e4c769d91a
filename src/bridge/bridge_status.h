// The parts of a bridge's status that the window reads back: the last automatic switch and the
// active account's figures from the back end's latest rate-limit notice. The bridge writes them
// and the window reads them through this one pair of functions each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "appserver/usage.h"
#include "base/json.h"

namespace varnel {

// An automatic switch that was applied, or the choice that found none left (`to` none).
struct AutoSwitchRecord {
  std::string from;
  std::optional<std::string> to;
  std::string reason;   // kAutoReasonLow, kAutoReasonLimit or kAutoReasonNoneLeft
  std::int64_t at = 0;  // Unix seconds
  bool operator==(const AutoSwitchRecord&) const = default;
};

// The figures of the bridge's active account from the back end's latest rate-limit notice.
struct ReportedUsage {
  std::string account;
  UsageSnapshot figures;  // the two windows only
  std::int64_t at = 0;    // Unix seconds
  bool operator==(const ReportedUsage&) const = default;
};

// `autoSwitch.last`: {"from", "to" (null when none was left), "reason", "at"}, or null.
Json auto_switch_record_json(const std::optional<AutoSwitchRecord>& record);
// None for a missing, null or malformed record.
std::optional<AutoSwitchRecord> read_auto_switch_record(const Json* value);

// `usage`: {"account", "fiveHour", "weekly", "at"}, each window {"remaining": 0–100,
// "resetsAt": seconds or null} or null; null when there is no notice yet.
Json reported_usage_json(const std::optional<ReportedUsage>& usage);
// None for a missing, null or malformed `usage`.
std::optional<ReportedUsage> read_reported_usage(const Json* value);

}  // namespace varnel
