/*
 * Reads an account's 5-hour and weekly quota from a private Codex app-server and presents it to
 * the window, the console and JSON output. query_account_usage holds the account's login lock,
 * syncs the login copies, runs query_usage with the account's profile folder as CODEX_HOME, and
 * syncs again once the child has ended. query_usage starts the child with plugins off and, when
 * the models cache looks usable, a model_catalog_json override. If the handshake fails in a way
 * that points at that override, it starts once more without it, then sends account/rateLimits/read
 * with at most one retry chosen by classify_rate_limit_error. parse_rate_limits and notified_usage
 * pick the windows out of a snapshot by their length and turn the used percent into a whole
 * remaining percent.
 */
#include "appserver/usage.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <thread>
#include <utility>

#include "appserver/app_server.h"
#include "base/text.h"
#include "store/codex.h"
#include "store/login_copies.h"
#include "sys/fs.h"

namespace varnel {
namespace {

// Used for the first request and for its single retry alike.
constexpr char kRateLimitsMethod[] = "account/rateLimits/read";
constexpr char kNoRateLimits[] = "响应里没有速率限制数据（账号可能未登录或额度不可用）";
constexpr char kNoWeeklyWindow[] = "响应里没有每周额度窗口";
constexpr char kNoCodex[] = "没有找到 codex.exe，无法查询额度";
constexpr char kSyncFailed[] = "同步账号登录副本失败";

// Also the prefix by which is_catalog_override finds the override again in order to drop it.
constexpr std::string_view kCatalogOverride = "model_catalog_json=";
// 8 << 20 is 8,388,608 bytes; a larger cache gets no catalog override.
constexpr std::uint64_t kMaxModelsCache = 8u << 20;

// A weekly window as reported may be off by up to a day.
constexpr std::int64_t kWeeklyMinMinutes = kWeekMinutes - 24 * 60;
// Any length within a day either side of kWeekMinutes counts as weekly: one day longer is
// accepted, 25 hours longer is not.
constexpr std::int64_t kWeeklyMaxMinutes = kWeekMinutes + 24 * 60;

// Messages that a broken catalog override can cause: the child rejects the config, or dies of it
// before it answers the handshake.
constexpr std::string_view kCatalogFailures[] = {
    "model_catalog",   "failed to parse", "missing field",       "unknown field",
    "unknown variant", kAppServerExited,  kAppServerWriteFailed, "刷新 app-server stdin 失败",
};
// Checked before every other list in classify_rate_limit_error, so these words win over login and
// network words.
constexpr std::string_view kParamsRejected[] = {"unknown field", "invalid params",
                                                "invalid parameters"};
// What a server or the CLI says when the login itself is bad.
constexpr std::string_view kLoginFailures[] = {
    "401",
    "403",
    "unauthorized",
    "not logged in",
    "login required",
    "authentication",
    "invalid_grant",
    "refresh token",
    "未登录",
    "登录失效",
    "凭证失效",
};
// Network and gateway words that earn one more try after 250 ms.
constexpr std::string_view kTransientFailures[] = {
    "error sending request",   "connection reset", "connection closed",       "connection refused",
    "temporarily unavailable", "502 bad gateway",  "503 service unavailable", "504 gateway timeout",
};

// Plain, case-sensitive substring search. Callers pass ascii_lower text, which is why every ASCII
// needle is written in lowercase.
template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&needles)[N]) {
  for (const auto needle : needles) {
    if (text.find(needle) != std::string_view::npos)
      return true;
  }
  return false;
}

// Only integer JSON numbers are accepted. A null pointer, a float such as 300.0, a string, or an
// unsigned value above the int64 maximum all give nullopt.
std::optional<std::int64_t> as_int64(const Json* value) {
  if (!value)
    return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer())
    return value->get<std::int64_t>();
  return std::nullopt;
}

// Truncates toward zero and saturates; NaN becomes 0.
std::int64_t unix_seconds_from(const Json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  // Any other number is read as a double, so 1700000000.9 becomes 1700000000 and -1.5 becomes -1.
  const double d = value.get<double>();
  if (std::isnan(d))
    return 0;
  // 2^63 is the first double past the range; -2^63 itself is still representable.
  if (d >= 9223372036854775808.0)
    return kMax;
  if (d <= -9223372036854775808.0)
    return kMin;
  return static_cast<std::int64_t>(d);
}

// One rate-limit window: used_percent as reported, minutes as its length, and resets_at in Unix
// seconds when the server gives it.
struct UsageWindow {
  double used_percent;
  std::int64_t minutes;
  std::optional<std::int64_t> resets_at;
};

// Without a numeric usedPercent, or without a length under either windowDurationMins or
// durationMinutes, the window is dropped. A resetsAt that is missing or not a number only leaves
// resets_at empty.
std::optional<UsageWindow> read_window(const Json* value) {
  if (!value)
    return std::nullopt;
  const Json* used = json_member(*value, "usedPercent");
  if (!used || !used->is_number())
    return std::nullopt;
  auto minutes = as_int64(json_member(*value, "windowDurationMins"));
  if (!minutes)
    minutes = as_int64(json_member(*value, "durationMinutes"));
  if (!minutes)
    return std::nullopt;
  const Json* resets = json_member(*value, "resetsAt");
  const auto reset =
      resets && resets->is_number() ? std::optional(unix_seconds_from(*resets)) : std::nullopt;
  return UsageWindow{used->get<double>(), *minutes, reset};
}

// The 5-hour and the weekly window of one rate-limit snapshot (its "primary" and "secondary"),
// told apart by their length; with `need_reset`, only windows that say when they reset.
struct SnapshotWindows {
  std::optional<UsageWindow> five_hour;
  std::optional<UsageWindow> weekly;
};

// The first window whose length equals kFiveHourMinutes fills five_hour, and a later one never
// replaces it. Among windows in the weekly range, the longer one wins.
SnapshotWindows snapshot_windows(const Json& limits, bool need_reset) {
  SnapshotWindows found;
  for (const char* key : {"primary", "secondary"}) {
    const auto window = read_window(json_member(limits, key));
    if (!window || (need_reset && !window->resets_at))
      continue;
    // ">=": of two equally long weekly windows the later (secondary) one counts.
    if (window->minutes >= kWeeklyMinMinutes && window->minutes <= kWeeklyMaxMinutes &&
        (!found.weekly || window->minutes >= found.weekly->minutes)) {
      found.weekly = window;
    }
    if (window->minutes == kFiveHourMinutes && !found.five_hour)
      found.five_hour = window;
  }
  return found;
}

// The kOwnLimitId entry under rateLimitsByLimitId is preferred when it is an object; otherwise
// rateLimits is used. With neither, nullptr is returned, which parse_rate_limits reports as
// kNoRateLimits.
const Json* rate_limit_object(const Json& result) {
  if (const Json* by_id = json_member(result, "rateLimitsByLimitId")) {
    if (const Json* codex = json_member(*by_id, kOwnLimitId); codex && codex->is_object())
      return codex;
  }
  const Json* plain = json_member(result, "rateLimits");
  return plain && plain->is_object() ? plain : nullptr;
}

// availableCount must be an unsigned integer; a negative, fractional or missing count gives
// nullopt, which is shown as "—".
std::optional<std::uint32_t> reset_credits(const Json& result) {
  const Json* credits = json_member(result, "rateLimitResetCredits");
  const Json* count = credits ? json_member(*credits, "availableCount") : nullptr;
  if (!count || !count->is_number_unsigned())
    return std::nullopt;
  // The count is a plain number to us; a value past 32 bits keeps its low bits.
  return static_cast<std::uint32_t>(count->get<std::uint64_t>());
}

bool is_catalog_override(const std::string& override_text) {
  return override_text.starts_with(kCatalogOverride);
}

// Gives up at any doubt: a missing or oversized file, bytes that are not UTF-8 or not JSON, an
// empty or missing models array, a model without a string slug, or a relative path.
std::optional<std::string> catalog_override(const fs::path& codex_home) {
  const fs::path cache = codex_home / "models_cache.json";
  std::error_code ec;
  const auto size = fs::file_size(cache, ec);
  // ec is also set when the file does not exist, which ends here too.
  if (ec || size > kMaxModelsCache)
    return std::nullopt;
  // The size is checked again while reading, in case the server rewrites the file meanwhile.
  auto bytes = sys::read_file(cache, kMaxModelsCache);
  if (!bytes || !is_valid_utf8(*bytes))
    return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed)
    return std::nullopt;
  const Json* models = json_member(*parsed, "models");
  if (!models || !models->is_array() || models->empty())
    return std::nullopt;
  for (const auto& model : *models) {
    const Json* slug = json_member(model, "slug");
    if (!slug || !slug->is_string())
      return std::nullopt;
  }
  // Only an absolute path is passed on. dump() escapes it as a JSON string, so each backslash in a
  // Windows path is written doubled, which the TOML basic string reads back as one.
  if (!cache.is_absolute())
    return std::nullopt;
  // The value is parsed as TOML by the child, where a JSON string is a valid basic string.
  return std::string(kCatalogOverride) + Json(sys::path_text(cache)).dump();
}

// start_failed is true only when the child could not be started at all; false with an error means
// the handshake failed. Only the latter can be blamed on the catalog override. A client whose
// handshake failed is destroyed on return, which ends its child.
Result<AppServerClient> start_and_initialize(const fs::path& exe,
                                             const fs::path& codex_home,
                                             const std::vector<std::string>& overrides,
                                             bool& start_failed) {
  auto client = AppServerClient::start_serialised(exe, codex_home, overrides);
  start_failed = !client;
  if (!client)
    return std::move(client).error();
  if (auto ready = client->initialize(); !ready)
    return std::move(ready).error();
  return std::move(client).value();
}

// Absent values become JSON null, so the output keeps every key.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Without a remaining percent the whole window is null. With one but no reset time, the result is,
// for example, {"remaining": 42, "resetsAt": null}.
OrderedJson window_json(std::optional<std::uint8_t> remaining, std::optional<std::int64_t> reset) {
  if (!remaining)
    return nullptr;
  return {{"remaining", *remaining}, {"resetsAt", or_null(reset)}};
}

// Remaining 42 with a reset that converts to 14:05 gives "剩余 42%（14:05 重置）". When to_local fails
// the time becomes "—", and without any reset only the percent is shown.
std::string window_text(std::optional<std::uint8_t> remaining,
                        std::optional<std::int64_t> reset,
                        LocalTimeFn to_local,
                        std::string (*when)(const sys::LocalTime&)) {
  if (!remaining)
    return "—";
  if (!reset)
    return fmt::format("剩余 {}%", *remaining);
  const auto local = to_local(*reset);
  return fmt::format("剩余 {}%（{} 重置）", *remaining, local ? when(*local) : "—");
}

}  // namespace

// Rounds 100 - used, then clamps the result to 0..100. Used 37.4 gives 62.6 and so 63; used 120
// gives 0; used -5 gives 100; NaN gives 0.
std::uint8_t remaining_percent(double used) {
  const double left = std::round(100.0 - used);
  if (!(left > 0.0))  // also NaN
    return 0;
  if (left >= 100.0)
    return 100;
  return static_cast<std::uint8_t>(left);
}

// The weekly window is required and the 5-hour one is optional. Reset credits are read from the
// outer result, not from the limits object.
Result<UsageSnapshot> parse_rate_limits(const Json& result) {
  const Json* limits = rate_limit_object(result);
  if (!limits)
    return Error(kNoRateLimits);
  // A window read without its reset time says too little to show.
  const auto windows = snapshot_windows(*limits, true);
  if (!windows.weekly)
    return Error(kNoWeeklyWindow);
  UsageSnapshot snapshot;
  if (windows.five_hour) {
    snapshot.five_hour_remaining = remaining_percent(windows.five_hour->used_percent);
    snapshot.five_hour_reset = windows.five_hour->resets_at;
  }
  snapshot.weekly_remaining = remaining_percent(windows.weekly->used_percent);
  snapshot.weekly_reset = windows.weekly->resets_at;
  snapshot.reset_credits = reset_credits(result);
  return snapshot;
}

// Unlike parse_rate_limits, windows without a reset time are accepted and either window alone is
// enough. A snapshot without a limitId is taken as the account's own.
std::optional<UsageSnapshot> notified_usage(const Json& params) {
  const Json* limits = json_member(params, "rateLimits");
  if (!limits)
    return std::nullopt;
  // Other limit families (a model with a quota of its own) come as notifications of their own;
  // only "codex" is the account's.
  if (const Json* family = json_member(*limits, "limitId");
      family && family->is_string() && *family != kOwnLimitId) {
    return std::nullopt;
  }
  const auto windows = snapshot_windows(*limits, false);
  if (!windows.five_hour && !windows.weekly)
    return std::nullopt;
  UsageSnapshot usage;
  if (windows.five_hour) {
    usage.five_hour_remaining = remaining_percent(windows.five_hour->used_percent);
    usage.five_hour_reset = windows.five_hour->resets_at;
  }
  if (windows.weekly) {
    usage.weekly_remaining = remaining_percent(windows.weekly->used_percent);
    usage.weekly_reset = windows.weekly->resets_at;
  }
  return usage;
}

// Plugin features are always off; the catalog override is appended last, and only when the models
// cache passed every check.
std::vector<std::string> usage_overrides(const fs::path& codex_home) {
  std::vector<std::string> overrides = {"features.plugins=false", "features.remote_plugin=false"};
  if (auto catalog = catalog_override(codex_home))
    overrides.push_back(std::move(*catalog));
  return overrides;
}

// Matching ignores ASCII case, so "HTTP 401 Unauthorized" counts as a login problem.
bool needs_new_login(std::string_view error) {
  return contains_any(ascii_lower(error), kLoginFailures);
}

// The list includes the messages for a child that exited or could not be written to, so any early
// death during the handshake matches. query_usage applies this only when an override was actually
// passed.
bool should_retry_without_catalog(std::string_view message) {
  return contains_any(ascii_lower(message), kCatalogFailures);
}

// The order decides mixed messages: "invalid params" together with "401" is retried with empty
// params, and "401" with "connection reset" is not retried.
RateLimitRetry classify_rate_limit_error(std::string_view message) {
  const std::string text = ascii_lower(message);
  if (contains_any(text, kParamsRejected))
    return RateLimitRetry::retry_with_empty_params;
  // Checked before the transient words: a 401 that also mentions a reset connection is still a
  // login problem, and retrying it would only hide that.
  if (needs_new_login(text))
    return RateLimitRetry::no_retry_auth;
  if (contains_any(text, kTransientFailures))
    return RateLimitRetry::retry_after_250ms;
  return RateLimitRetry::fail;
}

Result<UsageSnapshot> query_usage(const fs::path& exe, const fs::path& codex_home) {
  auto overrides = usage_overrides(codex_home);
  bool start_failed = false;
  auto client = start_and_initialize(exe, codex_home, overrides, start_failed);
  if (!client) {
    // The override is removed from the list now, whether or not a retry follows; a count above
    // zero shows it had been there.
    const bool had_catalog = std::erase_if(overrides, is_catalog_override) > 0;
    // No second start when the child could not start at all, when no override was passed, or when
    // the message does not point at the override.
    if (start_failed || !had_catalog || !should_retry_without_catalog(client.error().message()))
      return std::move(client).error();
    // The first child is already gone: start_and_initialize dropped it with its error.
    client = start_and_initialize(exe, codex_home, overrides, start_failed);
    if (!client)
      return std::move(client).error();
  }

  // The first request asks the server to leave out reset-credit details. A server that rejects the
  // field gets one retry with {}.
  Json params = Json::object();
  params["excludeResetCreditDetails"] = true;
  auto result = client->request(kRateLimitsMethod, params);
  if (!result) {
    // At most one retry, and its outcome is final. Login errors and unknown failures return the
    // first error unchanged.
    switch (classify_rate_limit_error(result.error().message())) {
      case RateLimitRetry::retry_with_empty_params:
        result = client->request(kRateLimitsMethod, Json::object());
        break;
      case RateLimitRetry::retry_after_250ms:
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        result = client->request(kRateLimitsMethod, params);
        break;
      case RateLimitRetry::no_retry_auth:
      case RateLimitRetry::fail:
        break;
    }
    if (!result)
      return std::move(result).error();
  }
  // A successful response without a weekly window still ends as an error here.
  return parse_rate_limits(*result);
}

// The login lock is held for the whole call. query_usage's client is destroyed before it returns,
// and its destructor waits for the child, so any refreshed tokens are on disk before the second
// sync.
Result<UsageSnapshot> query_account_usage(const fs::path& exe,
                                          const DataPaths& paths,
                                          std::string_view account_id,
                                          std::chrono::milliseconds* waited) {
  auto lock = LoginLock::acquire(paths.data_home, {std::string(account_id)}, kQueryLoginWait);
  if (!lock)
    return std::move(lock).error();
  // waited is optional; a null pointer skips the report of how long the lock took.
  if (waited)
    *waited = lock->waited();
  // A failed first sync stops the query before any child is started.
  if (auto synced = sync_login_copies(paths, account_id); !synced)
    return Error(kSyncFailed, std::move(synced).error());
  // The profile folder is the child's CODEX_HOME, so whatever it refreshes stays with the
  // account it belongs to.
  auto usage = query_usage(exe, saved_credential_path(paths.data_home, account_id).parent_path());
  // The second sync runs even when the query failed, and its own failure replaces the query's
  // result, good or bad.
  if (auto synced = sync_login_copies(paths, account_id); !synced)
    return Error(kSyncFailed, std::move(synced).error());
  return usage;
}

// ---- The window's side

CodexCell::CodexCell() : CodexCell([] { return find_codex(); }) {}

// The discover function is stored and not run until the first get().
CodexCell::CodexCell(Discover discover) : discover_(std::move(discover)) {}

// call_once runs discovery at most once, even across threads. Later calls return the cached
// result, including a nullopt, so a codex.exe installed later is not seen by this cell.
const std::optional<fs::path>& CodexCell::get() {
  std::call_once(once_, [this] { found_ = discover_(); });
  return found_;
}

// Returns either a snapshot with empty text or no snapshot with the error text.
UsageOutcome query_usage_text(CodexCell& codex,
                              const DataPaths& paths,
                              std::string_view account_id) {
  const auto& exe = codex.get();
  if (!exe)
    return {std::nullopt, kNoCodex};
  auto snapshot = query_account_usage(*exe, paths, account_id);
  if (!snapshot)
    return {std::nullopt, snapshot.error().to_string()};
  return {std::move(snapshot).value(), {}};
}

// ---- The console report

std::string format_five_hour_window(std::optional<std::uint8_t> remaining,
                                    std::optional<std::int64_t> reset,
                                    LocalTimeFn to_local) {
  // Zero-padded hour and minute: 9:05 is shown as "09:05".
  return window_text(remaining, reset, to_local, [](const sys::LocalTime& t) {
    return fmt::format("{:02}:{:02}", t.hour, t.minute);
  });
}

std::string format_weekly_window(std::optional<std::uint8_t> remaining,
                                 std::optional<std::int64_t> reset,
                                 LocalTimeFn to_local) {
  // Month and day without padding, for example "3月7日".
  return window_text(remaining, reset, to_local, [](const sys::LocalTime& t) {
    return fmt::format("{}月{}日", t.month, t.day);
  });
}

// A count of zero is shown as "0"; only a missing count becomes "—".
std::string format_reset_credits(std::optional<std::uint32_t> credits) {
  return credits ? std::to_string(*credits) : "—";
}

// Both places are reported separately, so the user sees which search found nothing.
std::string usage_search_report(const EnvLookup& env) {
  const auto on_path = find_codex_on_path(env);
  const auto installed = find_codex_in_install_folder(env);
  const std::string path_finding = on_path
                                       ? fmt::format("PATH 里找到了 {}", sys::path_text(*on_path))
                                       : std::string("PATH 里没有 codex.exe");
  const std::string install_finding =
      installed ? fmt::format("LOCALAPPDATA 里找到了 {}", sys::path_text(*installed))
                : std::string("LOCALAPPDATA\\OpenAI\\Codex\\bin 下没有找到");
  return fmt::format(
      "没有找到 codex.exe，无法查询额度。\n"
      "查找情况：{}；{}\n"
      "可以设置环境变量 CODEX_CLI_PATH 指向 codex.exe 后重试。\n",
      path_finding, install_finding);
}

// Any read or parse failure gives nullopt, which only blanks the plan and expiry lines; it does
// not stop the report.
std::optional<Identity> saved_identity(const fs::path& data_home, std::string_view account_id) {
  auto bytes = sys::read_file(saved_credential_path(data_home, account_id));
  if (!bytes)
    return std::nullopt;
  auto identity = parse_credential(*bytes);
  if (!identity)
    return std::nullopt;
  return std::move(identity).value();
}

// When an identity was read, its email is used even if it is empty, and the record's email is then
// not consulted.
OrderedJson account_json(const AccountRecord& record, const std::optional<Identity>& identity) {
  OrderedJson entry;
  entry["id"] = record.id;
  entry["email"] = or_null(identity ? identity->email : record.email);
  entry["plan"] = or_null(identity ? identity->plan_type : std::nullopt);
  return entry;
}

// Accounts are queried one after another. A failing account prints its error and the loop goes on,
// so only a failure to load the index is returned as an error.
Status run_usage_command(const DataPaths& paths, const TextWriter& out, const EnvLookup& env) {
  auto index = load_index(paths.data_home);
  if (!index)
    return std::move(index).error();
  if (index->accounts.empty()) {
    out("还没有登记任何账号。\n");
    return {};
  }
  const auto exe = find_codex(env);
  if (!exe) {
    out(usage_search_report(env));
    return {};
  }
  out(fmt::format("codex.exe：{}\n\n", sys::path_text(*exe)));

  for (const auto& record : index->accounts) {
    const auto identity = saved_identity(paths.data_home, record.id);
    const auto plan = identity ? identity->plan_type : std::nullopt;
    const auto until = identity ? identity->active_until : std::nullopt;
    out(fmt::format("{}\n", account_label(record)));
    out(fmt::format("  订阅      : {}\n", plan.value_or("—")));
    out(fmt::format("  有效期    : {}\n", until.value_or("—")));
    auto usage = query_account_usage(*exe, paths, record.id);
    if (!usage) {
      out(fmt::format("  额度读取失败：{}\n", usage.error().to_string()));
    } else {
      out(fmt::format("  5 小时    : {}\n",
                      format_five_hour_window(usage->five_hour_remaining, usage->five_hour_reset)));
      out(fmt::format("  每周      : {}\n",
                      format_weekly_window(usage->weekly_remaining, usage->weekly_reset)));
      out(fmt::format("  可重置次数: {}\n", format_reset_credits(usage->reset_credits)));
    }
    out("\n");
  }
  return {};
}

// Unlike the text report, a missing codex.exe still yields one entry per account, each with
// kNoCodex as its error, and an empty index gives an empty array. Every entry carries all keys,
// with "error" null on success.
Status run_usage_json_command(const DataPaths& paths, const TextWriter& out, const EnvLookup& env) {
  auto index = load_index(paths.data_home);
  if (!index)
    return std::move(index).error();
  const auto exe = find_codex(env);
  OrderedJson accounts = OrderedJson::array();
  for (const auto& record : index->accounts) {
    const auto identity = saved_identity(paths.data_home, record.id);
    auto usage =
        exe ? query_account_usage(*exe, paths, record.id) : Result<UsageSnapshot>(Error(kNoCodex));
    OrderedJson entry = account_json(record, identity);
    entry["fiveHour"] = usage ? window_json(usage->five_hour_remaining, usage->five_hour_reset)
                              : OrderedJson(nullptr);
    entry["weekly"] =
        usage ? window_json(usage->weekly_remaining, usage->weekly_reset) : OrderedJson(nullptr);
    entry["resetCredits"] = usage ? or_null(usage->reset_credits) : OrderedJson(nullptr);
    entry["error"] = usage ? OrderedJson(nullptr) : OrderedJson(usage.error().to_string());
    accounts.push_back(std::move(entry));
  }
  OrderedJson doc;
  doc["codex"] = exe ? OrderedJson(sys::path_text(*exe)) : OrderedJson(nullptr);
  doc["accounts"] = std::move(accounts);
  out(dump_pretty(doc) + "\n");
  return {};
}

}  // namespace varnel
