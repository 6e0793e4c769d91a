// Waiting for a switch's outcome on the switcher's side: a bridge that takes longer than the reply
// time-out, or that is busy when asked, is asked again; only a session that is really gone is
// reported as disconnected, and the outcome is what the bridge's status says.
#include <gtest/gtest.h>

#include <deque>

#include "bridge/control_protocol.h"
#include "bridge/switch_client.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;
using Step = Result<std::optional<Json>>;

Json status(Json pending, Json applying, Json last_error, Json active) {
  return {{"ready", true},
          {"pending", pending},
          {"applying", applying},
          {"lastError", last_error},
          {"active", active}};
}

TEST(SwitchWatch, AsksUntilTheBridgeKnowsTheOutcome) {
  const Json busy = status(nullptr, "acct-b", nullptr, "acct-a");
  const Json queued = status("acct-b", nullptr, nullptr, "acct-a");
  const Json other_queued = status("acct-c", nullptr, nullptr, "acct-a");
  const Step no_answer = Error(kNoReply);
  const Step gone = std::optional<Json>();
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the last one repeats
    std::optional<std::chrono::seconds> limit;
    std::string outcome;  // "applied", "cancelled", or the error
    int asked;
  };
  const std::vector<Case> cases = {
      {"applied after a busy spell",
       {no_answer, busy, busy, std::optional(status(nullptr, nullptr, nullptr, "acct-b"))},
       std::chrono::seconds(120),
       "applied",
       4},
      {"the bridge's own error",
       {busy, std::optional(status(nullptr, nullptr, "后台拒绝认证更新", "acct-a"))},
       std::nullopt,
       "后台拒绝认证更新",
       2},
      {"cancelled while queued",
       {queued, queued, std::optional(status(nullptr, nullptr, nullptr, "acct-a"))},
       std::nullopt,
       "cancelled",
       3},
      {"another switch waits, then ours is done",
       {other_queued, std::optional(status(nullptr, nullptr, nullptr, "acct-b"))},
       std::nullopt,
       "applied",
       2},
      {"the session is gone", {busy, no_answer, gone}, std::nullopt, "gone", 3},
      {"never an answer", {no_answer}, std::chrono::seconds(10), kSwitchWaitTimedOut, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    int asked = 0;
    Clock::time_point now{};
    SwitchWatch watch;
    watch.status = [&]() -> Step {
      ++asked;
      return c.steps[std::min(next++, c.steps.size() - 1)];
    };
    watch.now = [&] { return now; };
    watch.sleep = [&](std::chrono::milliseconds pause) { now += pause; };
    std::optional<Clock::time_point> deadline;
    if (c.limit)
      deadline = now + *c.limit;
    const auto end = watch_switch("acct-b", watch, "gone", deadline);
    const std::string got = !end                         ? end.error().to_string()
                            : *end == SwitchEnd::applied ? "applied"
                                                         : "cancelled";
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace varnel
