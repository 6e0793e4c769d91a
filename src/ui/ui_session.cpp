#include "ui/ui_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "bridge/auto_switch.h"
#include "bridge/control_protocol.h"

namespace varnel {

namespace {

std::optional<std::int64_t> seconds_of(const Json* value) {
  if (!value || !value->is_number_integer())
    return std::nullopt;
  return value->get<std::int64_t>();
}

std::optional<AutoSwitchRecord> read_last(const Json& status) {
  const Json* last = json_member(status, "autoSwitch");
  last = last ? json_member(*last, "last") : nullptr;
  if (!last || !last->is_object())
    return std::nullopt;
  AutoSwitchRecord record;
  const auto from = json_string(json_member(*last, "from"));
  const auto reason = json_string(json_member(*last, "reason"));
  const auto at = seconds_of(json_member(*last, "at"));
  const Json* to = json_member(*last, "to");
  if (!from || !reason || !at || !to || !(to->is_string() || to->is_null()))
    return std::nullopt;
  record.from = *from;
  record.to = json_string(to);
  record.reason = *reason;
  record.at = *at;
  return record;
}

// One usage window: {"remaining": 0–100, "resetsAt": seconds or null}, or null for none. False
// when it is malformed.
bool read_window(const Json* window,
                 std::optional<std::uint8_t>& remaining,
                 std::optional<std::int64_t>& reset) {
  if (!window || window->is_null())
    return true;
  const auto left = seconds_of(json_member(*window, "remaining"));
  const Json* resets = json_member(*window, "resetsAt");
  if (!left || *left < 0 || *left > 100 || !resets || !(resets->is_null() || seconds_of(resets)))
    return false;
  remaining = static_cast<std::uint8_t>(*left);
  reset = seconds_of(resets);
  return true;
}

std::optional<ReportedUsage> read_usage(const Json& status) {
  const Json* usage = json_member(status, "usage");
  if (!usage || !usage->is_object())
    return std::nullopt;
  ReportedUsage out;
  const auto account = json_string(json_member(*usage, "account"));
  const auto at = seconds_of(json_member(*usage, "at"));
  if (!account || !at ||
      !read_window(json_member(*usage, "fiveHour"), out.figures.five_hour_remaining,
                   out.figures.five_hour_reset) ||
      !read_window(json_member(*usage, "weekly"), out.figures.weekly_remaining,
                   out.figures.weekly_reset)) {
    return std::nullopt;
  }
  out.account = *account;
  out.at = *at;
  return out;
}

}  // namespace

SessionReport read_session_report(const Json& status) {
  auto switching = json_string(json_member(status, "pending"));
  if (!switching)
    switching = json_string(json_member(status, "applying"));
  return {read_last(status), read_usage(status), std::move(switching)};
}

bool any_session_file(const std::filesystem::path& data_home) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sessions_dir(data_home), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".json")
      return true;
  }
  return false;
}

std::vector<SessionSighting> poll_sessions(const DataPaths& paths) {
  std::vector<SessionSighting> out;
  auto sessions = list_sessions(paths);
  if (!sessions)
    return out;
  for (const SessionRecord& session : *sessions) {
    SessionSighting sighting{session.bridge_pid, session.port, std::nullopt};
    if (auto status = send_control_request(session, "status", std::nullopt))
      sighting.report = read_session_report(*status);
    out.push_back(std::move(sighting));
  }
  return out;
}

std::vector<AutoSwitchRecord> new_auto_switches(SeenSwitches& seen,
                                                const std::vector<SessionSighting>& sessions) {
  std::vector<AutoSwitchRecord> fresh;
  std::set<SeenSwitches::key_type> listed;
  for (const SessionSighting& session : sessions) {
    const SeenSwitches::key_type key{session.bridge_pid, session.port};
    listed.insert(key);
    if (!session.report)
      continue;
    const auto& last = session.report->last;
    const std::int64_t at = last ? last->at : 0;
    const auto known = seen.find(key);
    if (known == seen.end()) {
      seen.emplace(key, at);
      continue;
    }
    if (!last || at <= known->second)
      continue;
    if (last->to && session.report->switching == last->to)
      continue;
    fresh.push_back(*last);
    known->second = at;
  }
  std::erase_if(seen, [&](const auto& entry) { return !listed.contains(entry.first); });
  std::sort(fresh.begin(), fresh.end(),
            [](const AutoSwitchRecord& a, const AutoSwitchRecord& b) { return a.at < b.at; });
  return fresh;
}

std::string auto_switch_text(const AutoSwitchRecord& record,
                             const std::function<std::string(std::string_view id)>& label) {
  if (record.reason == kAutoReasonNoneLeft || !record.to)
    return kNoAutoTarget;
  return fmt::format("已自动切换到 {}：{} 额度不足", label(*record.to), label(record.from));
}

bool take_reported_usage(AccountRefresh& row, const ReportedUsage& usage) {
  const UsageSnapshot& figures = usage.figures;
  if ((!figures.five_hour_remaining && !figures.weekly_remaining) || usage.at <= row.result_at)
    return false;
  UsageSnapshot shown = figures;
  if (row.usage)
    shown.reset_credits = row.usage->reset_credits;
  row.usage = shown;
  row.result_at = usage.at;
  row.failed = false;
  row.needs_login = false;
  return true;
}

}  // namespace varnel
