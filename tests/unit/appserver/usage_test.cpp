// The usage model: reading rate limits, the retry rules, the child's overrides and the console
// report. The query itself runs against the app-server double in the end-to-end suite.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>

#include "appserver/usage.h"
#include "support/fixtures.h"
#include "sys/fs.h"

namespace varnel {

// gtest finds PrintTo through argument lookup in namespace varnel, so a failed EXPECT_EQ on
// snapshots prints every field. Unary + prints the uint8_t percentages as numbers instead of
// characters, and an empty optional prints "none".
void PrintTo(const UsageSnapshot& s, std::ostream* os) {
  const auto show = [os](const char* name, const auto& value) {
    *os << name << "=";
    if (value)
      *os << +*value;
    else
      *os << "none";
    *os << " ";
  };
  show("5h", s.five_hour_remaining);
  show("5h_reset", s.five_hour_reset);
  show("week", s.weekly_remaining);
  show("week_reset", s.weekly_reset);
  show("credits", s.reset_credits);
}

namespace {

// The bounds that out-of-range resetsAt values are expected to saturate to.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A snapshot with only the weekly fields set; the five-hour fields and the credits keep their
// defaults.
UsageSnapshot weekly_only(std::uint8_t remaining, std::int64_t reset) {
  UsageSnapshot s;
  s.weekly_remaining = remaining;
  s.weekly_reset = reset;
  return s;
}

// Sets both windows, with the five-hour values given first and the weekly values second.
UsageSnapshot both(std::uint8_t five,
                   std::int64_t five_reset,
                   std::uint8_t week,
                   std::int64_t week_reset) {
  UsageSnapshot s = weekly_only(week, week_reset);
  s.five_hour_remaining = five;
  s.five_hour_reset = five_reset;
  return s;
}

// Takes the snapshot by value and returns it with reset_credits set.
UsageSnapshot with_credits(UsageSnapshot s, std::uint32_t credits) {
  s.reset_credits = credits;
  return s;
}

// Remaining is 100 minus used, rounded with halves away from zero and clamped to 0..100. For
// example, 12.5 used gives 87.5, which becomes 88; 99.5 gives 0.5, which becomes 1; 0.4 gives
// 99.6, which becomes 100. Values beyond either end and the infinities clamp, and NaN gives 0.
TEST(UsageModel, RemainingPercentRoundsHalvesAwayFromZeroAndClamps) {
  const struct {
    double used;
    int remaining;
  } cases[] = {
      {12.5, 88},
      {87.5, 13},
      {99.5, 1},
      {0.4, 100},
      {0, 100},
      {100, 0},
      {130, 0},
      {-5, 100},
      {1e300, 0},
      {-1e300, 100},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 100},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remaining_percent(c.used), c.remaining) << c.used;
  }
}

// A window counts as weekly when its length is 8640..11520 minutes inclusive. The longest such
// window wins, and secondary wins a tie. In these cases a 300-minute window fills the five-hour
// fields, and a window matching neither is ignored. durationMinutes is used when
// windowDurationMins is missing or not an integer, and 10080.0 counts as not an integer.
// rateLimitsByLimitId.codex is preferred over rateLimits.
TEST(UsageModel, ParseRateLimits) {
  const struct {
    const char* name;
    const char* json;
    std::optional<UsageSnapshot> want;
    const char* error = "";
  } cases[] = {
      {"5-hour and weekly",
       R"({"rateLimits":{"primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":100},
                         "secondary":{"usedPercent":97,"windowDurationMins":10080,"resetsAt":200}}})",
       both(88, 100, 3, 200)},
      {"weekly alone has no 5-hour fields",
       R"({"rateLimits":{"secondary":{"usedPercent":0,"windowDurationMins":10080,"resetsAt":7}}})",
       weekly_only(100, 7)},
      {"the longer weekly-range window wins, wherever it is",
       R"({"rateLimits":{"primary":{"usedPercent":10,"windowDurationMins":11520,"resetsAt":1},
                         "secondary":{"usedPercent":20,"windowDurationMins":10080,"resetsAt":2}}})",
       weekly_only(90, 1)},
      {"equal lengths: secondary",
       R"({"rateLimits":{"primary":{"usedPercent":10,"windowDurationMins":10080,"resetsAt":1},
                         "secondary":{"usedPercent":20,"windowDurationMins":10080,"resetsAt":2}}})",
       weekly_only(80, 2)},
      {"weekly range is 8640..11520 inclusive",
       R"({"rateLimits":{"primary":{"usedPercent":10,"windowDurationMins":8640,"resetsAt":1},
                         "secondary":{"usedPercent":20,"windowDurationMins":11521,"resetsAt":2}}})",
       weekly_only(90, 1)},
      {"durationMinutes when windowDurationMins is absent or not an integer",
       R"({"rateLimits":{"primary":{"usedPercent":1,"durationMinutes":300,"resetsAt":5},
                         "secondary":{"usedPercent":2,"windowDurationMins":10080.0,
                                      "durationMinutes":10080,"resetsAt":6}}})",
       both(99, 5, 98, 6)},
      {"a 5-hour window alone",
       R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":300,"resetsAt":5}}})",
       std::nullopt, "响应里没有每周额度窗口"},
      {"rateLimitsByLimitId.codex over rateLimits",
       R"({"rateLimitsByLimitId":{"codex":{
             "primary":{"usedPercent":40,"windowDurationMins":10080,"resetsAt":9}}},
           "rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":10080,"resetsAt":1}}})",
       weekly_only(60, 9)},
      {"rateLimits when the map has no codex entry",
       R"({"rateLimitsByLimitId":{"other":{
             "primary":{"usedPercent":40,"windowDurationMins":10080,"resetsAt":9}}},
           "rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":10080,"resetsAt":1}}})",
       weekly_only(100, 1)},
      {"a window lacking a field is skipped",
       R"({"rateLimits":{"primary":{"usedPercent":"5","windowDurationMins":300,"resetsAt":1},
                         "secondary":{"usedPercent":5,"windowDurationMins":10080}}})",
       std::nullopt, "响应里没有每周额度窗口"},
      {"no rate-limit object", R"({"rateLimitResetCredits":{"availableCount":1}})", std::nullopt,
       "响应里没有速率限制数据（账号可能未登录或额度不可用）"},
      {"null result", "null", std::nullopt, "响应里没有速率限制数据（账号可能未登录或额度不可用）"},
      {"resetsAt truncated toward zero",
       R"({"rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":300,"resetsAt":-1.9},
                         "secondary":{"usedPercent":0,"windowDurationMins":10080,
                                      "resetsAt":1700000000.9}}})",
       both(100, -1, 100, 1700000000)},
      {"resetsAt saturates",
       R"({"rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":300,"resetsAt":-1e30},
                         "secondary":{"usedPercent":0,"windowDurationMins":10080,
                                      "resetsAt":18446744073709551615}}})",
       both(100, kMin, 100, kMax)},
      {"reset credits",
       R"({"rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":10080,"resetsAt":1}},
           "rateLimitResetCredits":{"availableCount":3}})",
       with_credits(weekly_only(100, 1), 3)},
      {"reset credits past 32 bits keep the low bits",
       R"({"rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":10080,"resetsAt":1}},
           "rateLimitResetCredits":{"availableCount":4294967298}})",
       with_credits(weekly_only(100, 1), 2)},
      {"negative reset credits are absent",
       R"({"rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":10080,"resetsAt":1}},
           "rateLimitResetCredits":{"availableCount":-1}})",
       weekly_only(100, 1)},
      {"fractional reset credits are absent",
       R"({"rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":10080,"resetsAt":1}},
           "rateLimitResetCredits":{"availableCount":2.0}})",
       weekly_only(100, 1)},
  };
  // Cases with want must parse to exactly that snapshot; the others must fail with exactly their
  // error text. resetsAt is cut toward zero and saturated, while credits keep their low 32 bits
  // (4294967298 becomes 2). Negative or fractional credits are left absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_rate_limits(Json::parse(c.json));
    if (c.want) {
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(*parsed, *c.want);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().to_string(), c.error);
    }
  }
}

// Parsed text cannot carry NaN, so the value is set on the tree, and it must come out as reset 0
// rather than a saturated bound.
TEST(UsageModel, NanResetTimeBecomesZero) {
  // JSON text cannot carry NaN; a value tree built in memory can.
  Json result = Json::parse(
      R"({"rateLimits":{"primary":{"usedPercent":0,"windowDurationMins":10080,"resetsAt":0}}})");
  result["rateLimits"]["primary"]["resetsAt"] = std::nan("");
  const auto parsed = parse_rate_limits(result);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->weekly_reset, 0);
}

// ---- Retry rules

// One list serves both the retry rules and the window's "需重新登录".
TEST(UsageRetry, ErrorTextsThatMeanLoggingInAgain) {
  // Matching ignores case ("LOGIN REQUIRED", "Unauthorized") and also covers Chinese phrases.
  // Every text that means a new login must also classify as no_retry_auth, while the empty text
  // matches nothing.
  const std::pair<const char*, bool> cases[] = {
      {"HTTP 401", true},
      {"403 Forbidden", true},
      {"Unauthorized", true},
      {"Not Logged In", true},
      {"LOGIN REQUIRED", true},
      {"Authentication failed", true},
      {"invalid_grant", true},
      {"Your refresh token has already been used", true},
      {"账号未登录", true},
      {"登录失效", true},
      {"凭证失效，请重新登录", true},
      {"connection reset", false},
      {"响应里没有每周额度窗口", false},
      {"", false},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(needs_new_login(error), expected) << error;
    if (expected) {
      EXPECT_EQ(classify_rate_limit_error(error), RateLimitRetry::no_retry_auth) << error;
    }
  }
}

// Parameter errors are checked first, then auth texts, then passing network or 502/503/504 errors,
// which are retried after 250 ms. "HTTP 401 after Connection Reset" shows that auth ranks above
// the network rule. A timeout, a 500 or an empty text fails without a retry.
TEST(UsageRetry, RateLimitErrors) {
  using R = RateLimitRetry;
  const struct {
    const char* message;
    RateLimitRetry want;
  } cases[] = {
      {"account/rateLimits/read 失败：Invalid params: unknown field `excludeResetCreditDetails`",
       R::retry_with_empty_params},
      {"INVALID PARAMETERS", R::retry_with_empty_params},
      {"Unknown Field", R::retry_with_empty_params},
      // The parameter rule comes first, even when auth words appear too.
      {"invalid params (401 Unauthorized)", R::retry_with_empty_params},
      {"HTTP 401 after Connection Reset", R::no_retry_auth},
      {"403 Forbidden", R::no_retry_auth},
      {"UNAUTHORIZED", R::no_retry_auth},
      {"invalid_grant", R::no_retry_auth},
      {"Your Refresh Token has expired", R::no_retry_auth},
      {"Authentication required", R::no_retry_auth},
      {"Error Sending Request for url", R::retry_after_250ms},
      {"connection closed before message completed", R::retry_after_250ms},
      {"Connection refused (os error 111)", R::retry_after_250ms},
      {"Resource Temporarily Unavailable", R::retry_after_250ms},
      {"502 Bad Gateway", R::retry_after_250ms},
      {"503 SERVICE UNAVAILABLE", R::retry_after_250ms},
      {"504 gateway timeout", R::retry_after_250ms},
      {"等待 account/rateLimits/read 超时", R::fail},
      {"500 Internal Server Error", R::fail},
      {"", R::fail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_rate_limit_error(c.message), c.want) << c.message;
  }
}

// Catalog and config parse errors, an early exit and the two stdin failure texts lead to a retry
// without the catalog; a timeout or an auth failure does not.
TEST(UsageRetry, CatalogErrors) {
  const struct {
    const char* message;
    bool retry;
  } cases[] = {
      {"initialize 失败：Error loading Model_Catalog_JSON", true},
      {"Failed To Parse config", true},
      {"MISSING FIELD `slug`", true},
      {"unknown field `foo`", true},
      {"Unknown Variant `bar`", true},
      {"app-server 提前退出：error: bad config", true},
      {"写入 app-server 失败", true},
      {"刷新 app-server stdin 失败", true},
      {"等待 initialize 超时", false},
      {"initialize 失败：401 Unauthorized", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_retry_without_catalog(c.message), c.retry) << c.message;
  }
}

// ---- Overrides

class UsageOverrides : public ::testing::Test {
 protected:
  // The cache file sits directly under the folder passed to usage_overrides.
  fs::path cache() const { return tmp_.path() / "models_cache.json"; }
  void write_cache(const std::string& bytes) { std::ofstream(cache(), std::ios::binary) << bytes; }
  std::vector<std::string> overrides() const { return usage_overrides(tmp_.path()); }
  // The expected override quotes the path with Json::dump, giving a JSON string literal with its
  // escapes.
  std::string catalog_override() const {
    return "model_catalog_json=" + Json(sys::path_text(cache())).dump();
  }

  test::TempDir tmp_;
};

// The two overrides that every result starts with, whether or not a catalog is added.
const std::vector<std::string> kPluginsOff = {"features.plugins=false",
                                              "features.remote_plugin=false"};

TEST_F(UsageOverrides, NoCacheMeansPluginsOffOnly) {
  EXPECT_EQ(overrides(), kPluginsOff);
}

TEST_F(UsageOverrides, UsableCacheIsPassedAsAJsonQuotedPath) {
  write_cache(R"({"models":[{"slug":"gpt-5","extra":1},{"slug":"o3"}],"etag":"x"})");
  const auto got = overrides();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], kPluginsOff[0]);
  EXPECT_EQ(got[1], kPluginsOff[1]);
  EXPECT_EQ(got[2], catalog_override());
  // The quoted text reads back as the path, so backslashes and quotes survive.
  const std::string quoted = got[2].substr(std::string("model_catalog_json=").size());
  ASSERT_TRUE(quoted.starts_with('"'));
  EXPECT_EQ(Json::parse(quoted).get<std::string>(), sys::path_text(cache()));
}

TEST_F(UsageOverrides, CacheUpToEightMebibytes) {
  // 8u << 20 is 8,388,608 bytes. Space padding brings the file to exactly that size while keeping
  // it valid JSON, so it is accepted; one byte more drops the catalog override.
  constexpr std::size_t kLimit = 8u << 20;
  std::string bytes = R"({"models":[{"slug":"gpt-5"}]})";
  bytes.append(kLimit - bytes.size(), ' ');
  write_cache(bytes);
  EXPECT_EQ(overrides().back(), catalog_override());
  write_cache(bytes + " ");
  EXPECT_EQ(overrides(), kPluginsOff);
}

TEST_F(UsageOverrides, BadCachesAreIgnored) {
  // Rejected inputs: empty or invalid JSON, a top-level array, an empty or non-array models list,
  // an entry that is not an object or has no string slug, and invalid UTF-8 (the \xff byte).
  const char* bad[] = {
      "",
      "{not json",
      R"([{"slug":"gpt-5"}])",
      R"({"models":[]})",
      R"({"models":{"slug":"gpt-5"}})",
      R"({"models":[{"slug":"gpt-5"},{"name":"o3"}]})",
      R"({"models":[{"slug":"gpt-5"},{"slug":3}]})",
      R"({"models":[{"slug":"gpt-5"},"o3"]})",
      "{\"models\":[{\"slug\":\"\xff\"}]}",
  };
  for (const char* bytes : bad) {
    write_cache(bytes);
    EXPECT_EQ(overrides(), kPluginsOff) << bytes;
  }
  fs::remove(cache());
  // A directory at the cache path is also ignored rather than treated as an error.
  fs::create_directories(cache());
  EXPECT_EQ(overrides(), kPluginsOff) << "a folder named models_cache.json";
}

TEST_F(UsageOverrides, RelativeHomeGivesNoCatalog) {
  // The working directory is process-wide, so it is changed only to let "home" resolve to a real
  // cache, and restored right after the call. Even so, a relative home gives no catalog override.
  const auto previous = fs::current_path();
  fs::current_path(tmp_.path());
  fs::create_directories("home");
  std::ofstream("home/models_cache.json") << R"({"models":[{"slug":"gpt-5"}]})";
  const auto got = usage_overrides("home");
  fs::current_path(previous);
  EXPECT_EQ(got, kPluginsOff);
}

// ---- Console report

std::optional<sys::LocalTime> fixed_zone(std::int64_t t) {
  // Maps 1000 and 2000 to fixed local times and everything else to nullopt, so the reports do not
  // depend on the machine's zone; nullopt stands for a time the calendar cannot show.
  if (t == 1000)
    return sys::LocalTime{2026, 12, 9, 14, 5};
  if (t == 2000)
    return sys::LocalTime{2027, 1, 31, 3, 7};
  return std::nullopt;
}

// Five-hour windows show the reset as HH:MM, weekly ones as month and day. A missing reset drops
// the bracket, a time that cannot be shown prints "—", and a missing percentage prints "—" alone.
// Credits print as plain numbers up to the uint32 maximum.
TEST(UsageReport, Windows) {
  const std::optional<std::uint8_t> none;
  const std::optional<std::int64_t> no_reset;
  EXPECT_EQ(format_five_hour_window(88, 1000, fixed_zone), "剩余 88%（14:05 重置）");
  EXPECT_EQ(format_five_hour_window(0, 2000, fixed_zone), "剩余 0%（03:07 重置）");
  EXPECT_EQ(format_weekly_window(3, 1000, fixed_zone), "剩余 3%（12月9日 重置）");
  EXPECT_EQ(format_weekly_window(100, 2000, fixed_zone), "剩余 100%（1月31日 重置）");
  // A time the calendar cannot show.
  EXPECT_EQ(format_five_hour_window(88, 3000, fixed_zone), "剩余 88%（— 重置）");
  EXPECT_EQ(format_weekly_window(3, 3000, fixed_zone), "剩余 3%（— 重置）");
  EXPECT_EQ(format_five_hour_window(88, no_reset, fixed_zone), "剩余 88%");
  EXPECT_EQ(format_weekly_window(3, no_reset, fixed_zone), "剩余 3%");
  EXPECT_EQ(format_five_hour_window(none, 1000, fixed_zone), "—");
  EXPECT_EQ(format_weekly_window(none, no_reset, fixed_zone), "—");

  EXPECT_EQ(format_reset_credits(std::nullopt), "—");
  EXPECT_EQ(format_reset_credits(0), "0");
  EXPECT_EQ(format_reset_credits(4294967295u), "4294967295");
}

class UsageConsole : public ::testing::Test {
 protected:
  EnvLookup env() {
    // Every lookup is recorded in looked_up_ in order, so a test can show that no variable was
    // read; names not in env_ give nullopt.
    return [this](const std::string& name) -> std::optional<std::string> {
      looked_up_.push_back(name);
      const auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional(it->second);
    };
  }
  // Output text is added to out_, and the command's Status is returned for the test to check.
  Status run() {
    return run_usage_command(
        paths_, [this](std::string_view text) { out_ += text; }, env());
  }
  // With the platform's own separators, so that the path reads as the search builds it.
  fs::path codex_file(const fs::path& relative) {
    const auto path = (tmp_.path() / relative).make_preferred();
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "MZ exe";  // a program, as Windows has them
    return path;
  }

  test::TempDir tmp_;
  DataPaths paths_{tmp_.path() / "data", tmp_.path() / "codex"};
  std::map<std::string, std::string> env_;
  std::vector<std::string> looked_up_;
  std::string out_;
};

// With no index the command prints the no-accounts line and reads no environment variable at all.
TEST_F(UsageConsole, NoAccountsDoesNotLookForCodex) {
  ASSERT_TRUE(run());
  EXPECT_EQ(out_, "还没有登记任何账号。\n");
  EXPECT_TRUE(looked_up_.empty());
}

// One account is saved, PATH points at an empty folder and LOCALAPPDATA holds no install. The
// command still succeeds and prints the three-line search report.
TEST_F(UsageConsole, MissingCodexIsExplainedNotFailed) {
  AccountIndex index;
  index.accounts.push_back({"a", "a@example.com", 1, std::nullopt});
  ASSERT_TRUE(save_index(paths_.data_home, index));
  env_["PATH"] = sys::path_text(tmp_.path() / "empty");
  env_["LOCALAPPDATA"] = sys::path_text(tmp_.path() / "local");
  ASSERT_TRUE(run());
  EXPECT_EQ(out_,
            "没有找到 codex.exe，无法查询额度。\n"
            "查找情况：PATH 里没有 codex.exe；LOCALAPPDATA\\OpenAI\\Codex\\bin 下没有找到\n"
            "可以设置环境变量 CODEX_CLI_PATH 指向 codex.exe 后重试。\n");
}

TEST_F(UsageConsole, SearchReportNamesWhatEachPlaceHolds) {
  // With files in both places, each path is named; the installed one sits in a version subfolder
  // below the bin folder. The first and last lines match those of the not-found report.
  const auto on_path = codex_file("tools/codex.exe");
  const auto installed = codex_file("local/OpenAI/Codex/bin/1.0/codex.exe");
  env_["PATH"] = sys::path_text(on_path.parent_path());
  env_["LOCALAPPDATA"] = sys::path_text(tmp_.path() / "local");
  EXPECT_EQ(usage_search_report(env()),
            "没有找到 codex.exe，无法查询额度。\n"
            "查找情况：PATH 里找到了 " +
                sys::path_text(on_path) + "；LOCALAPPDATA 里找到了 " + sys::path_text(installed) +
                "\n"
                "可以设置环境变量 CODEX_CLI_PATH 指向 codex.exe 后重试。\n");
}

TEST(UsageCell, DiscoversOnceAndStartsNothingWithoutCodex) {
  int searches = 0;
  // The lambda counts searches. Two queries run it once, so the cell keeps its first result, and
  // each query returns no snapshot and the not-found error.
  CodexCell cell([&searches] {
    ++searches;
    return std::optional<fs::path>();
  });
  for (int i = 0; i < 2; ++i) {
    const auto outcome = query_usage_text(cell, DataPaths{"unused", "unused"}, "acct");
    EXPECT_FALSE(outcome.snapshot);
    EXPECT_EQ(outcome.error, "没有找到 codex.exe，无法查询额度");
  }
  EXPECT_EQ(searches, 1);
}

}  // namespace
}  // namespace varnel
