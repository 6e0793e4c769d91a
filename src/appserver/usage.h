// The usage query: a private app-server per account, started with the account's profile folder as
// CODEX_HOME, asked once for its rate limits. Also the usage model (what the response means), the
// retry rules, the UI's once-only discovery cell and the console report of `varnel usage`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_lookup.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text_writer.h"
#include "store/store.h"
#include "sys/calendar.h"

namespace varnel {

struct UsageSnapshot {
  std::optional<std::uint8_t> five_hour_remaining;  // 0..100; absent without a 5-hour window
  std::optional<std::int64_t> five_hour_reset;      // Unix seconds; present with the above
  std::optional<std::uint8_t> weekly_remaining;     // always set by a successful parse
  std::optional<std::int64_t> weekly_reset;         // always set by a successful parse
  std::optional<std::uint32_t> reset_credits;
  bool operator==(const UsageSnapshot&) const = default;
};

// 100 minus `used`, rounded half away from zero, clamped to 0..100. NaN gives 0: a figure we
// cannot read must not show as a full allowance.
std::uint8_t remaining_percent(double used);

// The lengths of the two windows, as the service reports them.
inline constexpr std::int64_t kFiveHourMinutes = 5 * 60;
inline constexpr std::int64_t kWeekMinutes = 7 * 24 * 60;

// The limit family that is the account's own; others are a model's quota of its own.
inline constexpr char kOwnLimitId[] = "codex";

// Turns the result of `account/rateLimits/read` into a snapshot.
Result<UsageSnapshot> parse_rate_limits(const Json& result);

// The figures in the back end's `account/rateLimits/updated` notification (its params), read as
// the response above: the 5-hour and the weekly window, each optional, reset times when given.
// None when it holds neither, or when it is about another limit family than the account's own.
std::optional<UsageSnapshot> notified_usage(const Json& params);

// The -c overrides for the usage child: plugins off, and the account's own models_cache.json as
// the model catalog when it looks usable, so the child need not fetch the catalog first.
std::vector<std::string> usage_overrides(const fs::path& codex_home);

// After a failed `initialize` with the catalog override: whether the failure may be the
// override's fault, so that a second child without it is worth starting.
bool should_retry_without_catalog(std::string_view message);

// Whether a failed query's error (any case) means the account must log in again: asking again
// cannot help, and the window shows "需重新登录" rather than "读取失败".
bool needs_new_login(std::string_view error);

enum class RateLimitRetry {
  retry_with_empty_params,  // an older server that does not know excludeResetCreditDetails
  no_retry_auth,            // the login itself is bad; asking again cannot help
  retry_after_250ms,        // a transient network failure on the server's side
  fail,
};
RateLimitRetry classify_rate_limit_error(std::string_view message);

// Blocks for the whole exchange; ends every child it started before returning.
Result<UsageSnapshot> query_usage(const fs::path& exe, const fs::path& codex_home);

// The query of a registered account, in its profile folder. Holds the account's login lock for
// the child's whole life (waiting at most kQueryLoginWait, `waited` tells how long); before, the
// Codex home's copy of the login replaces the saved one when newer, and after, tokens the child
// refreshed reach the Codex home.
Result<UsageSnapshot> query_account_usage(const fs::path& exe,
                                          const DataPaths& paths,
                                          std::string_view account_id,
                                          std::chrono::milliseconds* waited = nullptr);

// ---- The window's side

// Where codex.exe is, looked up once on first use and then shared by every refresh worker,
// whether or not the search found anything.
class CodexCell {
 public:
  using Discover = std::function<std::optional<fs::path>()>;
  // Searches the process environment.
  CodexCell();
  explicit CodexCell(Discover discover);
  CodexCell(const CodexCell&) = delete;
  CodexCell& operator=(const CodexCell&) = delete;

  const std::optional<fs::path>& get();

 private:
  Discover discover_;
  std::once_flag once_;
  std::optional<fs::path> found_;
};

// A query's outcome as the window keeps it: the snapshot, or the error as the user reads it.
struct UsageOutcome {
  std::optional<UsageSnapshot> snapshot;
  std::string error;  // empty when `snapshot` is set
};

// Never starts a child when the search found nothing.
UsageOutcome query_usage_text(CodexCell& codex,
                              const DataPaths& paths,
                              std::string_view account_id);

// ---- The console report

using LocalTimeFn = std::optional<sys::LocalTime> (*)(std::int64_t unix_seconds);

// "剩余 88%（14:05 重置）", "剩余 88%", or "—" without a window.
std::string format_five_hour_window(std::optional<std::uint8_t> remaining,
                                    std::optional<std::int64_t> reset,
                                    LocalTimeFn to_local = sys::local_time);
// "剩余 3%（12月9日 重置）", "剩余 3%", or "—" without a window.
std::string format_weekly_window(std::optional<std::uint8_t> remaining,
                                 std::optional<std::int64_t> reset,
                                 LocalTimeFn to_local = sys::local_time);
std::string format_reset_credits(std::optional<std::uint32_t> credits);

// The three lines that explain a failed search for codex.exe.
std::string usage_search_report(const EnvLookup& env);

// The identity in an account's saved login; none when that cannot be read.
std::optional<Identity> saved_identity(const fs::path& data_home, std::string_view account_id);

// How an account's entry begins in the --json outputs: "id", "email" and "plan", from its saved
// login (null when that has none), the e-mail from the index when the login cannot be read.
OrderedJson account_json(const AccountRecord& record, const std::optional<Identity>& identity);

// `varnel usage`: every account's plan and usage, queried one after another. Not finding
// codex.exe is reported on `out` and is not an error; only a failure to load the index is.
Status run_usage_command(const DataPaths& paths, const TextWriter& out, const EnvLookup& env);
// `varnel usage --json`: the same as one JSON document. Without codex.exe "codex" is null, no
// account is queried, and each has the reason as its "error".
Status run_usage_json_command(const DataPaths& paths, const TextWriter& out, const EnvLookup& env);

}  // namespace varnel
