/*
 * Converts the bridge's last automatic switch and its active account's reported usage to JSON and
 * back. Each writer emits null for an absent value. Each reader returns none when any field is
 * missing or has the wrong type, so it never yields a partly filled record. Windows go through
 * window_json and read_window, which hold remaining within 0 to 100 and resetsAt to an integer or
 * null.
 */
#include "bridge/bridge_status.h"

namespace varnel {
namespace {

// Yields an integer only: a missing member, a float such as 12.5 or a string all give none.
std::optional<std::int64_t> seconds_of(const Json* value) {
  if (!value || !value->is_number_integer())
    return std::nullopt;
  return value->get<std::int64_t>();
}

Json window_json(const std::optional<std::uint8_t>& remaining,
                 const std::optional<std::int64_t>& reset) {
  // A window with no remaining figure is written as null, whatever its reset time holds.
  if (!remaining)
    return Json(nullptr);
  return Json{{"remaining", *remaining}, {"resetsAt", reset ? Json(*reset) : Json(nullptr)}};
}

// One window, or null for none. False when it is malformed.
bool read_window(const Json* window,
                 std::optional<std::uint8_t>& remaining,
                 std::optional<std::int64_t>& reset) {
  // An absent or null window is valid and leaves both outputs untouched.
  if (!window || window->is_null())
    return true;
  const auto left = seconds_of(json_member(*window, "remaining"));
  const Json* resets = json_member(*window, "resetsAt");
  // resetsAt must be present even when it is null, and a remaining of 101, -1 or none fails the
  // whole window.
  if (!left || *left < 0 || *left > 100 || !resets || !(resets->is_null() || seconds_of(resets)))
    return false;
  // The 0–100 check above keeps this narrowing cast lossless.
  remaining = static_cast<std::uint8_t>(*left);
  reset = seconds_of(resets);
  return true;
}

}  // namespace

Json auto_switch_record_json(const std::optional<AutoSwitchRecord>& record) {
  if (!record)
    return Json(nullptr);
  return Json{{"from", record->from},
              {"to", record->to ? Json(*record->to) : Json(nullptr)},
              {"reason", record->reason},
              {"at", record->at}};
}

std::optional<AutoSwitchRecord> read_auto_switch_record(const Json* value) {
  if (!value || !value->is_object())
    return std::nullopt;
  const auto from = json_string(json_member(*value, "from"));
  const auto reason = json_string(json_member(*value, "reason"));
  const auto at = seconds_of(json_member(*value, "at"));
  const Json* to = json_member(*value, "to");
  // to must be present: an explicit null is the choice that found no account left, while a missing
  // key makes the record malformed.
  if (!from || !reason || !at || !to || !(to->is_string() || to->is_null()))
    return std::nullopt;
  return AutoSwitchRecord{*from, json_string(to), *reason, *at};
}

Json reported_usage_json(const std::optional<ReportedUsage>& usage) {
  if (!usage)
    return Json(nullptr);
  const UsageSnapshot& u = usage->figures;
  return Json{{"account", usage->account},
              {"fiveHour", window_json(u.five_hour_remaining, u.five_hour_reset)},
              {"weekly", window_json(u.weekly_remaining, u.weekly_reset)},
              {"at", usage->at}};
}

std::optional<ReportedUsage> read_reported_usage(const Json* value) {
  if (!value || !value->is_object())
    return std::nullopt;
  ReportedUsage out;
  const auto account = json_string(json_member(*value, "account"));
  const auto at = seconds_of(json_member(*value, "at"));
  // Both windows are read straight into out, which is returned only once every check has passed.
  if (!account || !at ||
      !read_window(json_member(*value, "fiveHour"), out.figures.five_hour_remaining,
                   out.figures.five_hour_reset) ||
      !read_window(json_member(*value, "weekly"), out.figures.weekly_remaining,
                   out.figures.weekly_reset)) {
    return std::nullopt;
  }
  out.account = *account;
  out.at = *at;
  return out;
}

}  // namespace varnel
