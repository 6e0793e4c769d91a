// What the window takes from the bridges' status: the reply's automatic-switch and usage parts,
// which switches are news, the status line that tells of one, when reported figures replace a
// row's, and a poll against a real control server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/control_server.h"
#include "support/fixtures.h"
#include "sys/calendar.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "ui/ui_session.h"
#include "ui/ui_text.h"

namespace varnel {
namespace {

UsageSnapshot figures(std::optional<std::uint8_t> five_hour,
                      std::optional<std::uint8_t> weekly,
                      std::optional<std::int64_t> weekly_reset = std::nullopt) {
  UsageSnapshot s;
  s.five_hour_remaining = five_hour;
  s.weekly_remaining = weekly;
  s.weekly_reset = weekly_reset;
  return s;
}

// Each case is a whole status object. A malformed autoSwitch.last or usage part reads as if
// absent, as the expected reports show. A missing "to" key is refused, while a null "to" is read
// as a switch with no target. The report's third member is taken from "pending" or "applying",
// whichever is not null.
TEST(SessionReport, ReadsTheSwitchAndTheFiguresAndDropsWhatIsMalformed) {
  const Json last = {{"from", "acct-a"}, {"to", "acct-b"}, {"reason", "low"}, {"at", 1700000100}};
  // The weekly window's null resetsAt leaves weekly_reset unset in the expected snapshot below,
  // while fiveHour's number fills five_hour_reset.
  const Json usage = {{"account", "acct-b"},
                      {"fiveHour", {{"remaining", 4}, {"resetsAt", 1700003000}}},
                      {"weekly", {{"remaining", 60}, {"resetsAt", nullptr}}},
                      {"at", 1700000200}};
  const AutoSwitchRecord switched{"acct-a", "acct-b", "low", 1700000100};
  UsageSnapshot read;
  read.five_hour_remaining = 4;
  read.five_hour_reset = 1700003000;
  read.weekly_remaining = 60;
  const ReportedUsage reported{"acct-b", read, 1700000200};

  // Builds a minimal status holding ready and protocol plus one extra member, so a case can show
  // that member on its own.
  const auto with = [](const char* key, Json value) {
    Json status = {{"ready", true}, {"protocol", 1}};
    status[key] = std::move(value);
    return status;
  };
  // Returns a copy of base with one member replaced or added. Cases use it to spoil exactly one
  // field of an otherwise valid part.
  const auto changed = [](Json base, const char* key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  struct Case {
    const char* name;
    Json status;
    SessionReport report;
  };
  const std::vector<Case> cases = {
      {"both",
       changed(with("autoSwitch", {{"enabled", true}, {"below", 5}, {"last", last}}), "usage",
               usage),
       {switched, reported, std::nullopt}},
      {"an older bridge says nothing", Json{{"ready", true}}, {}},
      {"no switch yet",
       with("autoSwitch", {{"enabled", false}, {"below", 5}, {"last", nullptr}}),
       {}},
      {"nothing left",
       with("autoSwitch", {{"last", changed(changed(last, "to", nullptr), "reason", "none-left")}}),
       {AutoSwitchRecord{"acct-a", std::nullopt, "none-left", 1700000100}, std::nullopt,
        std::nullopt}},
      {"switch without its time", with("autoSwitch", {{"last", changed(last, "at", "soon")}}), {}},
      {"switch without a target field",
       with("autoSwitch", {{"last", Json{{"from", "acct-a"}, {"reason", "low"}, {"at", 1}}}}),
       {}},
      {"no weekly window",
       with("usage", changed(usage, "weekly", nullptr)),
       {std::nullopt,
        ReportedUsage{
            "acct-b", {4, 1700003000, std::nullopt, std::nullopt, std::nullopt}, 1700000200},
        std::nullopt}},
      {"a share above 100",
       with("usage", changed(usage, "weekly", {{"remaining", 101}, {"resetsAt", nullptr}})),
       {}},
      {"a share as text",
       with("usage", changed(usage, "fiveHour", {{"remaining", "4"}, {"resetsAt", nullptr}})),
       {}},
      {"a window without its reset field",
       with("usage", changed(usage, "fiveHour", {{"remaining", 4}})),
       {}},
      {"usage without its account", with("usage", changed(usage, "account", 7)), {}},
      {"not an object", Json::array({1, 2}), {}},
      {"a switch waiting for the turn",
       changed(with("pending", "acct-b"), "applying", nullptr),
       {std::nullopt, std::nullopt, "acct-b"}},
      {"a switch being applied",
       changed(with("pending", nullptr), "applying", "acct-c"),
       {std::nullopt, std::nullopt, "acct-c"}},
  };
  // Only the parts shown are compared; c.name tells which case failed.
  for (const Case& c : cases)
    EXPECT_EQ(read_session_report(c.status), c.report) << c.name;
}

// The bridge writes its status with the same record the window reads it into.
TEST(SessionReport, WhatTheBridgeWritesReadsBackAsItWas) {
  // Includes nullopt, so an absent record must also survive auto_switch_record_json and be read
  // back as absent.
  const std::vector<std::optional<AutoSwitchRecord>> switches = {
      std::nullopt,
      AutoSwitchRecord{"acct-a", "acct-b", "limit", 1700000100},
      AutoSwitchRecord{"acct-a", std::nullopt, "none-left", 1700000200},
  };
  // The last report carries only a weekly share and reset, so a snapshot without a five-hour
  // window also has to round-trip.
  const std::vector<std::optional<ReportedUsage>> reports = {
      std::nullopt,
      ReportedUsage{"acct-b", {4, 1700003000, 60, std::nullopt, std::nullopt}, 1700000200},
      ReportedUsage{"acct-c", {std::nullopt, std::nullopt, 0, 1700600000, std::nullopt}, 1},
  };
  // Every pairing is tried, 3 × 3 = 9 statuses, so each part is read back independently of the
  // other.
  for (const auto& last : switches) {
    for (const auto& usage : reports) {
      // The status has no ready or protocol member; the expected report shows these parts are read
      // without them.
      const Json status = {{"autoSwitch", {{"last", auto_switch_record_json(last)}}},
                           {"usage", reported_usage_json(usage)}};
      // Goes through dump_compact and parse_json, so the round trip passes through serialized text
      // and not only through the Json value.
      EXPECT_EQ(read_session_report(parse_json(dump_compact(status)).value()),
                (SessionReport{last, usage, std::nullopt}))
          << dump_compact(status);
    }
  }
}

// One SeenSwitches carries state across the steps. A session's first sighting only records its
// switch. A later, newer switch is told once the report no longer names its target as switching; a
// switching value naming another account does not hold it back (step with 400 and "c"). A sighting
// with no report changes nothing. A session that vanishes is forgotten, so its return counts as a
// first sight.
TEST(SessionReport, OnlySwitchesAfterTheFirstSightOfASessionAreNews) {
  // With answered false the sighting has no report, as for a bridge that did not reply. With at
  // empty the report exists but holds no switch.
  const auto sighting = [](std::uint32_t pid, std::optional<std::int64_t> at, bool answered = true,
                           std::optional<std::string> switching = std::nullopt) {
    // The first field is the bridge pid and the second a fixed port. The report starts empty and
    // is filled only when the bridge answered.
    SessionSighting s{pid, 5000, std::nullopt};
    if (answered) {
      s.report = SessionReport{};
      if (at)
        s.report->last = AutoSwitchRecord{"a", "b", "low", *at};
      s.report->switching = std::move(switching);
    }
    return s;
  };
  struct Step {
    const char* name;
    std::vector<SessionSighting> sessions;
    std::vector<std::int64_t> told;  // the `at` of each switch told
  };
  const std::vector<Step> steps = {
      {"first sight: the switch before the window looked", {sighting(1, 100)}, {}},
      {"the same switch again", {sighting(1, 100)}, {}},
      {"a new one, still waiting for the turn to end", {sighting(1, 200, true, "b")}, {}},
      {"still", {sighting(1, 200, true, "b")}, {}},
      {"made", {sighting(1, 200)}, {200}},
      {"no answer this time", {sighting(1, std::nullopt, false)}, {}},
      {"the answer again, unchanged", {sighting(1, 200)}, {}},
      {"a second bridge, seen first without a switch", {sighting(1, 200), sighting(2, {})}, {}},
      {"both switch, told oldest first; a switch by hand to another account waits",
       {sighting(1, 400, true, "c"), sighting(2, 300)},
       {300, 400}},
      {"the first bridge is gone", {sighting(2, 300)}, {}},
      {"it comes back: a first sight again", {sighting(1, 500), sighting(2, 300)}, {}},
      {"a report older than the one seen", {sighting(1, 450), sighting(2, 300)}, {}},
  };
  // The same SeenSwitches serves every step, so each step's expected output depends on what the
  // earlier steps recorded.
  SeenSwitches seen;
  for (const Step& step : steps) {
    std::vector<std::int64_t> told;
    // new_auto_switches returns whole records; only their at is compared. The "both switch" step
    // expects 300 from pid 2 before 400 from pid 1, so order follows at, not session order.
    for (const auto& record : new_auto_switches(seen, step.sessions))
      told.push_back(record.at);
    EXPECT_EQ(told, step.told) << step.name;
  }
}

// auto_switch_text gets its labels through the passed function, so the expected text is built with
// the same masking the window would apply.
TEST(SessionReport, StatusLineTellsWhereToAndWhyWithTheWindowsLabels) {
  // The window passes its own labels, masked in privacy mode.
  const auto label = [](std::string_view id) {
    return masked_email(std::string(id) + "@example.com");
  };
  // The target's label comes first and the source's second. Both the "low" and "limit" reasons are
  // expected to give this same text.
  const std::string low = fmt::format("已自动切换到 {}：{} 额度不足", label("bob"), label("alice"));
  struct Case {
    AutoSwitchRecord record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"alice", "bob", "low", 1}, low},
      {{"alice", "bob", "limit", 1}, low},
      {{"alice", std::nullopt, "none-left", 1}, "没有可自动切换的账号"},
  };
  // The reason labels a failing case, since the cases differ by reason.
  for (const Case& c : cases)
    EXPECT_EQ(auto_switch_text(c.record, label), c.text) << c.record.reason;
}

// A report replaces a row's figures only when it is strictly newer than the row's result_at. For
// example, 1000 against 1000 is refused and 1010 is taken. A newer report without any window is
// also refused. Taking a report clears a failure, and a later, older query result does not lower
// result_at.
TEST(SessionReport, ReportedFiguresReplaceOnlyOlderResults) {
  AccountRefresh row;
  // own carries a weekly reset and reset credits, so the test can check which of them survive a
  // report.
  UsageSnapshot own = figures(87, 3, 1900300000);
  own.reset_credits = 3;
  RefreshTracker tracker;
  // Every id resolves to the same row, so tracker.apply always updates this one row.
  const auto lookup = [&row](std::string_view) { return &row; };
  // The query result stamped 1000 sets row.result_at; the reports below are compared against this
  // time.
  tracker.apply({"acct-a", {own, ""}, 1000}, lookup, false);
  ASSERT_EQ(row.result_at, 1000);

  // Every report is for acct-a, the account whose figures fill row.
  const auto report = [](std::int64_t at, UsageSnapshot usage) {
    return ReportedUsage{"acct-a", usage, at};
  };
  struct Step {
    const char* name;
    ReportedUsage usage;
    bool taken;
    std::optional<std::uint8_t> weekly_after;
  };
  const std::vector<Step> steps = {
      {"older than the window's query", report(990, figures(50, 50)), false, 3},
      {"as old", report(1000, figures(50, 50)), false, 3},
      {"newer", report(1010, figures(20, 60, 1900400000)), true, 60},
      {"newer without any window", report(1020, figures(std::nullopt, std::nullopt)), false, 60},
  };
  // Steps run in order against the same row, so weekly_after carries over. The two refused reports
  // leave 3, the taken one makes it 60, and the final refused one keeps 60.
  for (const Step& step : steps) {
    EXPECT_EQ(take_reported_usage(row, step.usage), step.taken) << step.name;
    EXPECT_EQ(row.usage->weekly_remaining, step.weekly_after) << step.name;
  }
  // take_reported_usage keeps reset_credits from the earlier query, because a report carries none.
  EXPECT_EQ(row.usage->reset_credits, 3u) << "a report has no credits: the query's are kept";
  // The weekly reset now comes from the taken 1010 report, not from the 1900300000 of the query.
  EXPECT_EQ(row.usage->weekly_reset, 1900400000);

  // A failed query newer than a report wins; a report newer than the failure clears it.
  tracker.apply({"acct-a", {std::nullopt, "HTTP 401"}, 1100}, lookup, false);
  // The 401 result at 1100 marks the row as needing a login and moves result_at to 1100.
  ASSERT_TRUE(row.needs_login);
  // 1050 is older than the failure at 1100, so the report is refused and the failure stands.
  EXPECT_FALSE(take_reported_usage(row, report(1050, figures(10, 10))));
  EXPECT_TRUE(row.needs_login);
  EXPECT_TRUE(take_reported_usage(row, report(1150, figures(10, 10))));
  EXPECT_FALSE(row.failed || row.needs_login);
  // And a query result older than the report does not move the row's time back.
  tracker.apply({"acct-a", {own, ""}, 1120}, lookup, false);
  EXPECT_EQ(row.result_at, 1150);
}

// The service stamps each result with the Unix time at which it produced it, not a time taken from
// the job.
TEST(SessionReport, TheRefreshPoolStampsItsResults) {
  auto service = start_refresh_service(
      1,
      [](const RefreshJob&) {
        return UsageOutcome{figures(1, 1), ""};
      },
      nullptr);
  // Taken before the job is sent, so any stamp made for this job is at least this value.
  const auto before = static_cast<std::int64_t>(sys::unix_now());
  ASSERT_TRUE(service->send({"acct-a", {}}));
  RefreshResult result;
  // The 10-second deadline turns a worker that never answers into a failed assertion instead of a
  // hung test.
  ASSERT_EQ(service->receive_until(Channel<RefreshResult>::Clock::now() + std::chrono::seconds(10),
                                   result),
            Receive::value);
  EXPECT_GE(result.at, before);
  EXPECT_LE(result.at, static_cast<std::int64_t>(sys::unix_now()));
}

// poll_sessions reads session files under data_home. It asks, over the control port, only those
// bridges whose recorded home is this codex_home, and lists a bridge even when it does not answer.
TEST(SessionPoll, AsksEveryLiveBridgeOfThisHomeForItsStatus) {
  test::TempDir dir;
  const DataPaths paths{dir.path() / "data", dir.path() / "codex"};
  // Only codex_home is created. With no session file under data_home yet, both the check and the
  // poll come back empty.
  std::filesystem::create_directories(paths.codex_home);
  EXPECT_FALSE(any_session_file(paths.data_home));
  EXPECT_TRUE(poll_sessions(paths).empty());

  const Json status = {
      {"ready", true},
      {"autoSwitch",
       {{"last", {{"from", "acct-a"}, {"to", "acct-b"}, {"reason", "limit"}, {"at", 42}}}}}};
  // The server answers only the "status" method, with a reply built by control_reply_ok around the
  // status above.
  auto server = ControlServer::start("cap", [&](ControlRequest request, ControlReply reply) {
    if (request.method == "status")
      (void)reply.send(control_reply_ok(status));
  });
  ASSERT_TRUE(server);
  // The test's own process id is used as the bridge pid, so the record names a process that is
  // running.
  const SessionRecord record{1, sys::current_process_id(), sys::path_text(paths.codex_home),
                             (*server)->port(), "cap"};
  // SessionFile::create writes the record under data_home. The poll below finds the bridge through
  // this file.
  auto file = SessionFile::create(paths.data_home, record);
  ASSERT_TRUE(file);
  // A bridge of another Codex home is looked at but not asked.
  SessionRecord other = record;
  other.home = sys::path_text(dir.path() / "elsewhere");
  // Written straight into the sessions directory with serialize_session, so it sits beside the
  // first record but names another home.
  ASSERT_TRUE(
      sys::replace_file(sessions_dir(paths.data_home) / "other.json", serialize_session(other)));
  EXPECT_TRUE(any_session_file(paths.data_home));

  // Exactly one entry is expected: the record whose home differs is left out of the list.
  const auto sessions = poll_sessions(paths);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].bridge_pid, record.bridge_pid);
  EXPECT_EQ(sessions[0].port, record.port);
  ASSERT_TRUE(sessions[0].report);
  EXPECT_EQ(sessions[0].report->last, (AutoSwitchRecord{"acct-a", "acct-b", "limit", 42}));

  // A bridge that stops answering is still listed, without a report.
  server->reset();
  const auto silent = poll_sessions(paths);
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_FALSE(silent[0].report);
}

}  // namespace
}  // namespace varnel
