// The result of the back end's `account/rateLimits/read`, as a usage query reads it, and the
// same text as the params of its `account/rateLimits/updated` notification, as the bridge reads
// them: the usage model's one reader of rate limits. Every figure it makes is a percentage.
#include "appserver/usage.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto result = parse_json(fuzz::text(data, size));
  if (!result)
    return 0;
  if (const auto notified = notified_usage(*result)) {
    FUZZ_CHECK(!notified->weekly_remaining || *notified->weekly_remaining <= 100);
    FUZZ_CHECK(!notified->five_hour_remaining || *notified->five_hour_remaining <= 100);
  }
  const auto usage = parse_rate_limits(*result);
  if (!usage)
    return 0;
  FUZZ_CHECK(usage->weekly_remaining && *usage->weekly_remaining <= 100);
  FUZZ_CHECK(!usage->five_hour_remaining || *usage->five_hour_remaining <= 100);
  (void)format_five_hour_window(usage->five_hour_remaining, usage->five_hour_reset);
  (void)format_weekly_window(usage->weekly_remaining, usage->weekly_reset);
  (void)format_reset_credits(usage->reset_credits);
  return 0;
}
