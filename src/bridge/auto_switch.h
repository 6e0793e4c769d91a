// Automatic switching: its setting (auto-switch.json in the data home), when the account in use
// counts as running low, and which registered account to move to. Decisions only; the bridge
// and the console carry them out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/usage.h"
#include "base/error.h"
#include "base/json.h"

namespace varnel {

struct AutoSwitchSetting {
  bool enabled = false;
  int below = 5;  // percent remaining, kAutoBelowMin..kAutoBelowMax
  bool operator==(const AutoSwitchSetting&) const = default;
};

inline constexpr int kAutoBelowMin = 1;
inline constexpr int kAutoBelowMax = 50;
inline constexpr char kAutoBelowOutOfRange[] = "自动切换阈值须在 1–50 之间";
inline constexpr char kNoAutoTarget[] = "没有可自动切换的账号";
// Why an automatic switch was made or considered, as the bridge's status reports it.
inline constexpr char kAutoReasonLow[] = "low";
inline constexpr char kAutoReasonLimit[] = "limit";
inline constexpr char kAutoReasonNoneLeft[] = "none-left";

std::filesystem::path auto_switch_path(const std::filesystem::path& data_home);
// `{"enabled": false, "below": 5}`, two-space indented.
std::string serialize_auto_switch(const AutoSwitchSetting& setting);
// The setting in the file's bytes: the defaults for anything that is not a JSON object, each
// member's default when it is missing or of another type, the default threshold for a `below`
// out of range.
AutoSwitchSetting parse_auto_switch(std::string_view bytes);
// The defaults when the file is missing, unreadable or malformed; a `below` out of range gives
// the default threshold.
AutoSwitchSetting load_auto_switch(const std::filesystem::path& data_home);
Status save_auto_switch(const std::filesystem::path& data_home, const AutoSwitchSetting& setting);
// "自动切换：已开启（剩余低于 5% 时）" or "自动切换：已关闭".
std::string auto_switch_state_text(const AutoSwitchSetting& setting);

// Whether the notification `error` (its params) says the account is out of quota.
bool is_usage_limit_error(const Json& params);

// Whether either window has `below` percent or less left.
bool is_low(const UsageSnapshot& usage, int below);

// One account's latest figures, as the choice sees them.
struct AccountFigures {
  std::string id;
  // None: the query failed, or the login must be renewed.
  std::optional<UsageSnapshot> usage;
  std::int64_t at = 0;  // Unix seconds when they were read
};

// The figures of `accounts`, in their order, each read by `query` (five at a time, each on a
// thread of its own) and stamped by `clock`.
std::vector<AccountFigures> read_figures(
    const std::vector<std::string>& accounts,
    const std::function<Result<UsageSnapshot>(const std::string& account)>& query,
    const std::function<std::int64_t()>& clock);

// Until when (Unix seconds) an account refused for its quota has nothing left: its tighter
// window's reset, as its last figures gave it (`usage`), or that window's length from `now`;
// five hours without figures.
std::int64_t exhausted_until(const std::optional<UsageSnapshot>& usage, std::int64_t now);

// Figures older than this are read again before they count.
inline constexpr std::int64_t kFiguresFreshFor = 300;

// The account to move to from `active`: among the others (in index order) with fresh figures and
// no window at or below `below`, the one with the most left in its tighter window (the weekly one
// alone without a 5-hour window); ties go to the earlier weekly reset, then to index order.
std::optional<std::string> choose_auto_target(const std::vector<AccountFigures>& accounts,
                                              std::string_view active,
                                              int below,
                                              std::int64_t now);

}  // namespace varnel
