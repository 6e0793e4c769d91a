/*
 * Turns an account's refresh state and latest usage figures into the texts and 0xRRGGBB colours a
 * row draws, without touching a window. remaining_colour holds the percentage thresholds that
 * usage_cell and state_label both use. kNone is the placeholder for a missing figure, reset time,
 * plan or credit count.
 */
#include "ui/ui_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "store/store.h"

namespace varnel {

namespace {
constexpr std::string_view kNone = "—";
}

std::uint32_t remaining_colour(std::optional<std::uint8_t> remaining) {
  if (!remaining)
    return colour::secondary;
  // The bands are tested from the lowest up, so a value in the lowest band never reaches the next
  // test. For example, 3 gives critical, 12 gives low, and 20 or more gives plenty.
  if (*remaining < 5)
    return colour::critical;
  if (*remaining < 20)
    return colour::low;
  return colour::plenty;
}

UsageCell usage_cell(const AccountRefresh& refresh,
                     std::optional<std::uint8_t> remaining,
                     std::optional<std::int64_t> reset,
                     const std::optional<sys::LocalTime>& reset_local) {
  UsageCell cell;
  // The reset text needs both the raw reset and its local time. If either is missing, the cell
  // shows the dash.
  cell.reset = reset && reset_local
                   ? fmt::format("{}:{:02}重置", reset_local->hour, reset_local->minute)
                   : std::string(kNone);
  // The order of these tests decides which text wins. A needed login beats a failure. The loading
  // text shows only while there is no earlier snapshot, so a refresh over kept figures goes on
  // showing those figures.
  if (refresh.needs_login) {
    cell.figure = "需重新登录";
  } else if (refresh.failed) {
    cell.figure = "读取失败";
  } else if (refresh.refreshing && !refresh.usage) {
    cell.figure = "读取中";
  } else if (remaining) {
    cell.figure = fmt::format("{}%", *remaining);
    cell.colour = remaining_colour(remaining);
    // Values above 100 are capped, which keeps used within 0..1. For example, remaining 42 gives
    // used 0.58.
    cell.used = static_cast<float>(100 - std::min<int>(*remaining, 100)) / 100.0f;
  } else {
    cell.figure = kNone;
  }
  return cell;
}

StateLabel state_label(bool current, const std::optional<UsageSnapshot>& usage) {
  if (current)
    return {"当前使用", colour::accent};
  // The lower of the two windows decides. For example, 35 and 12 give 12, so the label is the low
  // one in the low colour.
  std::optional<std::uint8_t> lowest;
  if (usage) {
    for (auto figure : {usage->five_hour_remaining, usage->weekly_remaining}) {
      if (figure && (!lowest || *figure < *lowest))
        lowest = figure;
    }
  }
  if (!lowest || *lowest >= 20)
    return {"可用", colour::text};
  return {"额度较低", remaining_colour(lowest)};
}

PlanPill plan_pill(const std::optional<std::string>& plan_type) {
  PlanPill pill;
  pill.text = plan_badge(plan_type).value_or(std::string(kNone));
  const std::string lower = ascii_lower(plan_type.value_or(""));
  if (lower == "pro") {
    pill.fill = 0x4D5550;
    pill.ink = colour::background;
  } else if (lower == "plus") {
    pill.fill = 0xDFEFE4;
    pill.ink = colour::accent;
  } else if (lower == "team" || lower == "business") {
    pill.fill = 0xE8EDE2;
    pill.ink = colour::accent;
  }
  return pill;
}

std::string credits_text(const std::optional<UsageSnapshot>& usage) {
  if (usage && usage->reset_credits)
    return std::to_string(*usage->reset_credits);
  return std::string(kNone);
}

std::string subscription_text(const std::optional<std::string>& active_until,
                              std::string_view days_left,
                              std::string_view credits) {
  return fmt::format("订阅{}到期，剩余{}天，可重置{}次", active_until.value_or(std::string(kNone)),
                     days_left, credits);
}

}  // namespace varnel
