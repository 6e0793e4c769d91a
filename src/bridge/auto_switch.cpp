/*
 * Reads and writes the auto-switch setting and makes the switching decisions from usage figures.
 * read_figures gathers each account's figures, choose_auto_target ranks them through headroom and
 * is_low, and exhausted_until dates how long a refused account stays out. None of these functions
 * keeps state between calls.
 */
#include "bridge/auto_switch.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "store/store.h"
#include "sys/fs.h"

namespace varnel {

namespace {

// The tighter of the two windows; the weekly one alone without a 5-hour window.
std::optional<int> headroom(const UsageSnapshot& usage) {
  // No weekly figure means no headroom, even with a 5-hour one, and choose_auto_target then skips
  // the account. E.g. weekly 40 and 5-hour 12 give 12.
  if (!usage.weekly_remaining)
    return std::nullopt;
  int left = *usage.weekly_remaining;
  if (usage.five_hour_remaining)
    left = std::min<int>(left, *usage.five_hour_remaining);
  return left;
}

}  // namespace

bool is_usage_limit_error(const Json& params) {
  const Json* error = json_member(params, "error");
  const Json* info = error ? json_member(*error, "codexErrorInfo") : nullptr;
  // False when error or codexErrorInfo is missing; true only when the latter equals that string.
  return info && *info == "usageLimitExceeded";
}

std::filesystem::path auto_switch_path(const std::filesystem::path& data_home) {
  return data_home / "auto-switch.json";
}

std::string serialize_auto_switch(const AutoSwitchSetting& setting) {
  OrderedJson doc;
  doc["enabled"] = setting.enabled;
  doc["below"] = setting.below;
  return dump_pretty(doc);
}

AutoSwitchSetting parse_auto_switch(std::string_view bytes) {
  AutoSwitchSetting setting;
  auto doc = parse_json(bytes);
  if (!doc || !doc->is_object())
    return setting;
  if (const auto enabled = doc->find("enabled"); enabled != doc->end() && enabled->is_boolean())
    setting.enabled = enabled->get<bool>();
  if (const auto below = doc->find("below"); below != doc->end() && below->is_number_integer()) {
    // Read as 64-bit so a huge value is range-checked rather than truncated; 0 or 51 leaves the
    // default.
    const auto value = below->get<std::int64_t>();
    if (value >= kAutoBelowMin && value <= kAutoBelowMax)
      setting.below = static_cast<int>(value);
  }
  return setting;
}

AutoSwitchSetting load_auto_switch(const std::filesystem::path& data_home) {
  auto bytes = sys::read_file(auto_switch_path(data_home), 1u << 16);
  return bytes ? parse_auto_switch(*bytes) : AutoSwitchSetting{};
}

Status save_auto_switch(const std::filesystem::path& data_home, const AutoSwitchSetting& setting) {
  // Checked before anything touches the disk, so a bad threshold creates no folder and leaves the
  // file as it was.
  if (setting.below < kAutoBelowMin || setting.below > kAutoBelowMax)
    return Error(kAutoBelowOutOfRange);
  if (auto made = sys::create_directories(data_home); !made)
    return made;
  return sys::replace_file(auto_switch_path(data_home), serialize_auto_switch(setting));
}

std::string auto_switch_state_text(const AutoSwitchSetting& setting) {
  if (!setting.enabled)
    return "自动切换：已关闭";
  return fmt::format("自动切换：已开启（剩余低于 {}% 时）", setting.below);
}

bool is_low(const UsageSnapshot& usage, int below) {
  const auto at_or_below = [&](const std::optional<std::uint8_t>& left) {
    // Inclusive: with below 5, a window showing 5 left is low. A window without a figure never
    // counts.
    return left && *left <= below;
  };
  return at_or_below(usage.five_hour_remaining) || at_or_below(usage.weekly_remaining);
}

std::optional<std::string> choose_auto_target(const std::vector<AccountFigures>& accounts,
                                              std::string_view active,
                                              int below,
                                              std::int64_t now) {
  const AccountFigures* best = nullptr;
  int best_left = -1;
  for (const auto& account : accounts) {
    // Figures exactly kFiguresFreshFor seconds old still count; one second older and the account
    // is skipped.
    if (account.id == active || !account.usage || now - account.at > kFiguresFreshFor ||
        is_low(*account.usage, below)) {
      continue;
    }
    const auto left = headroom(*account.usage);
    if (!left)
      continue;
    const auto reset = account.usage->weekly_reset;
    // A candidate with a weekly reset beats a best without one. E.g. A and B both with 30 left and
    // resets at 1000 and 800: B wins. best->usage is present, since only accounts with usage
    // become best.
    const bool earlier_reset =
        best && reset && (!best->usage->weekly_reset || *reset < *best->usage->weekly_reset);
    // Strictly better only: on a full tie the earlier account in index order stays.
    if (!best || *left > best_left || (*left == best_left && earlier_reset)) {
      best = &account;
      best_left = *left;
    }
  }
  if (!best)
    return std::nullopt;
  return best->id;
}

std::vector<AccountFigures> read_figures(
    const std::vector<std::string>& accounts,
    const std::function<Result<UsageSnapshot>(const std::string& account)>& query,
    const std::function<std::int64_t()>& clock) {
  // Sized up front so each thread writes only its own slot and the vector never reallocates. Each
  // batch is joined before the next, which keeps the captured references alive. query and clock
  // must bear up to five calls at once.
  std::vector<AccountFigures> figures(accounts.size());
  constexpr std::size_t kAtOnce = 5;
  for (std::size_t first = 0; first < accounts.size(); first += kAtOnce) {
    std::vector<std::thread> batch;
    for (std::size_t i = first; i < std::min(first + kAtOnce, accounts.size()); ++i) {
      batch.emplace_back([&, i] {
        auto usage = query(accounts[i]);
        figures[i] = AccountFigures{
            accounts[i], usage ? std::optional<UsageSnapshot>(*usage) : std::nullopt, clock()};
      });
    }
    for (auto& thread : batch)
      thread.join();
  }
  return figures;
}

std::int64_t exhausted_until(const std::optional<UsageSnapshot>& usage, std::int64_t now) {
  constexpr std::int64_t kFiveHours = kFiveHourMinutes * 60, kWeek = kWeekMinutes * 60;
  if (!usage)
    return now + kFiveHours;
  // Weekly counts as tighter only when strictly lower or when the 5-hour figure is missing, so a
  // tie goes to the 5-hour window. E.g. weekly 0 and 5-hour 3 give the weekly reset.
  const bool weekly_tighter =
      usage->weekly_remaining &&
      (!usage->five_hour_remaining || *usage->weekly_remaining < *usage->five_hour_remaining);
  if (weekly_tighter)
    return usage->weekly_reset.value_or(now + kWeek);
  if (usage->five_hour_remaining)
    return usage->five_hour_reset.value_or(now + kFiveHours);
  return now + kFiveHours;
}

}  // namespace varnel
