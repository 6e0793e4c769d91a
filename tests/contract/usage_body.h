// The answer of the ChatGPT back end to GET /wham/usage, in its own snake_case form: what the mock
// back end serves to the real Codex CLI and what fake_codex's scenario takes, so that both servers
// turn the same figures into their rate-limit results.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

#include "base/json.h"

namespace varnel::test {

struct UsageWindow {
  int used_percent;
  int window_seconds;
  std::int64_t reset_at;
};

// A window left out is absent from the body; so are the reset credits when none are given.
inline Json usage_body(const std::optional<UsageWindow>& primary,
                       const std::optional<UsageWindow>& secondary,
                       std::optional<int> reset_credits) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const auto window = [now](const UsageWindow& w) {
    return Json{{"used_percent", w.used_percent},
                {"limit_window_seconds", w.window_seconds},
                {"reset_after_seconds", std::clamp<std::int64_t>(w.reset_at - now, 0, 1 << 30)},
                {"reset_at", w.reset_at}};
  };
  Json limits = {{"allowed", true}, {"limit_reached", false}};
  if (primary)
    limits["primary_window"] = window(*primary);
  if (secondary)
    limits["secondary_window"] = window(*secondary);
  Json body = {{"plan_type", "plus"}, {"rate_limit", limits}};
  if (reset_credits)
    body["rate_limit_reset_credits"] = {{"available_count", *reset_credits}};
  return body;
}

}  // namespace varnel::test
