/*
 * Reads the running bridges' status and decides what the window reports from it. poll_sessions
 * lists this home's sessions and asks each for status, and read_session_report extracts the last
 * switch, the usage and the target under way. new_auto_switches compares a poll with the
 * SeenSwitches map the caller keeps between polls and updates it in place. auto_switch_text words
 * a switch, and take_reported_usage merges reported figures into an account row.
 */
#include "ui/ui_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "bridge/auto_switch.h"
#include "bridge/control_protocol.h"

namespace varnel {

SessionReport read_session_report(const Json& status) {
  // pending wins; applying is read only when pending is absent or not a string.
  auto switching = json_string(json_member(status, "pending"));
  if (!switching)
    switching = json_string(json_member(status, "applying"));
  const Json* auto_switch = json_member(status, "autoSwitch");
  return {read_auto_switch_record(auto_switch ? json_member(*auto_switch, "last") : nullptr),
          read_reported_usage(json_member(status, "usage")), std::move(switching)};
}

// Any directory error, such as a missing directory, ends the loop and gives false.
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
    // A session whose status request fails is still listed, with no report, so its seen entry
    // survives.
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
    // A first sighting stores the latest switch's time, or 0 when there is none, and reports
    // nothing.
    const std::int64_t at = last ? last->at : 0;
    const auto known = seen.find(key);
    if (known == seen.end()) {
      seen.emplace(key, at);
      continue;
    }
    // Only strictly newer switches count: seen 100 with last.at 150 is told, while last.at 100 is
    // not.
    if (!last || at <= known->second)
      continue;
    // While the bridge is still switching to this target, the entry is not advanced, so the switch
    // is told on a later poll once it is done.
    if (last->to && session.report->switching == last->to)
      continue;
    fresh.push_back(*last);
    known->second = at;
  }
  // Sessions missing from this poll are forgotten; ones that failed to answer were still listed.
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
  // At least one remaining figure is required, and the report must be strictly newer: at 200
  // against result_at 200 is rejected.
  if ((!figures.five_hour_remaining && !figures.weekly_remaining) || usage.at <= row.result_at)
    return false;
  UsageSnapshot shown = figures;
  // The row's reset credits are kept; with no earlier usage, the report's own value stands.
  if (row.usage)
    shown.reset_credits = row.usage->reset_credits;
  row.usage = shown;
  row.result_at = usage.at;
  row.failed = false;
  row.needs_login = false;
  return true;
}

}  // namespace varnel
