// `varnel usage` end to end, with fake_codex standing in for codex.exe.
#include <fmt/format.h>

#include <ctime>

#include "base/json.h"
#include "contract/usage_body.h"
#include "e2e/console_fixture.h"
#include "sys/calendar.h"

namespace varnel {
namespace {

using namespace test;

// The fake is looked up beside the varnel executable and gets the ".exe" suffix only when varnel's
// own executable has one, so the same tests run on Windows and elsewhere.
fs::path fake_codex() {
  return program_dir() / (varnel_exe().extension() == ".exe" ? "fake_codex.exe" : "fake_codex");
}

class Usage : public Console {
 protected:
  // Registers who through `varnel import` of a forged auth.json. With keep_credential false, the
  // profile's auth.json is deleted afterwards, so the account stays in the index but has no
  // credential.
  void add_account(const Login& who, bool keep_credential = true) {
    const auto file = tmp_.path() / "incoming.json";
    write(file, forge_auth_json(who));
    ASSERT_EQ(run({"import", text(file)}).exit_code, 0);
    // Without that file the fake sees no login for this account and answers its query with the
    // authentication error the tests expect.
    if (!keep_credential)
      fs::remove(data_home() / "profiles" / who.account_id / "auth.json");
  }
};

// A back end's usage body with these percentages left; no 5-hour window when none is given.
Json left(std::optional<int> five_hour, int weekly) {
  // Reset times are an hour and a day from now, so they always lie in the future.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  std::optional<UsageWindow> primary;
  // The body carries used percentages: left(90, 30) gives 10 used in the 18000-second window and
  // 70 used in the 604800-second window.
  if (five_hour)
    primary = UsageWindow{100 - *five_hour, 18000, now + 3600};
  // No reset credit count is given.
  return usage_body(primary, UsageWindow{100 - weekly, 604800, now + 86400}, std::nullopt);
}

TEST_F(Usage, NoAccountsMeansNoSearchForCodex) {
  // With nothing registered, the command succeeds before any search, so the bogus CODEX_CLI_PATH
  // is never examined.
  expect_output(run({"usage"}, {{"CODEX_CLI_PATH", "/nowhere"}}), 0, "还没有登记任何账号。\n", "");
}

TEST_F(Usage, ExplainsAFailedSearch) {
  add_account({"acct-1", "a@example.com"});
  // Unsetting CODEX_CLI_PATH and pointing PATH at the empty temp folder leaves every search place
  // empty. The command still exits 0, explaining the search on standard output.
  expect_output(run({"usage"}, {{"CODEX_CLI_PATH", std::nullopt}, {"PATH", text(tmp_.path())}}), 0,
                "没有找到 codex.exe，无法查询额度。\n"
                "查找情况：PATH 里没有 codex.exe；LOCALAPPDATA\\OpenAI\\Codex\\bin 下没有找到\n"
                "可以设置环境变量 CODEX_CLI_PATH 指向 codex.exe 后重试。\n",
                "");
}

TEST_F(Usage, JsonWithoutCodexQueriesNothing) {
  add_account({"acct-1", "a@example.com"});
  // A missing codex becomes "codex": null. Each account still gets an entry, with its quota fields
  // null and the error text (without the final full stop) as its error.
  expect_output(
      run({"usage", "--json"}, {{"CODEX_CLI_PATH", std::nullopt}, {"PATH", text(tmp_.path())}}), 0,
      R"({
  "codex": null,
  "accounts": [
    {
      "id": "acct-1",
      "email": "a@example.com",
      "plan": "plus",
      "fiveHour": null,
      "weekly": null,
      "resetCredits": null,
      "error": "没有找到 codex.exe，无法查询额度"
    }
  ]
}
)",
      "");
  // Any argument after --json is a usage error: exit code 1, with output only on standard error.
  expect_output(run({"usage", "--json", "x"}), 1, "", "\n错误：用法：varnel usage [--json]\n");
}

TEST_F(Usage, JsonReportsEveryAccountInIndexOrder) {
  const auto scenario = tmp_.path() / "scenario.json";
  // Every account gets the same back end body, 13 used and 99 used, so the expected remaining
  // values are 100-13=87 and 100-99=1, with 4 reset credits.
  write(scenario, Json{{"usage",
                        {{"body", usage_body(UsageWindow{13, 18000, 1'900'000'000},
                                             UsageWindow{99, 604800, 1'900'300'000}, 4)}}}}
                      .dump());
  add_account({"acct-alice", "alice@example.com"});
  // This account has no email and no credential. Its query fails, and its entry keeps index order
  // after alice's.
  add_account({"acct-0123456789"}, /*keep_credential=*/false);

  const auto got = run({"usage", "--json"}, {{"CODEX_CLI_PATH", text(fake_codex())},
                                             {"VARNEL_FAKE_SCENARIO", text(scenario)}});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  const OrderedJson expected = {
      {"codex", text(fake_codex())},
      {"accounts",
       {{{"id", "acct-alice"},
         {"email", "alice@example.com"},
         {"plan", "plus"},
         {"fiveHour", {{"remaining", 87}, {"resetsAt", 1'900'000'000}}},
         {"weekly", {{"remaining", 1}, {"resetsAt", 1'900'300'000}}},
         {"resetCredits", 4},
         {"error", nullptr}},
        {{"id", "acct-0123456789"},
         {"email", nullptr},
         {"plan", nullptr},
         {"fiveHour", nullptr},
         {"weekly", nullptr},
         {"resetCredits", nullptr},
         {"error",
          "account/rateLimits/read 失败：codex account authentication required to read rate "
          "limits"}}}}};
  // Ordered on both sides, so the members' order is compared too.
  EXPECT_EQ(OrderedJson::parse(got.out, nullptr, false), expected) << got.out;
  // The byte comparison also checks indentation and the trailing newline, which the parsed
  // comparison ignores.
  EXPECT_EQ(got.out, dump_pretty(expected) + "\n");
}

TEST_F(Usage, SwitchAutoPicksAnotherAccountOrRefuses) {
  // Alice is logged in and registered, making her the account in use.
  login({"acct-alice", "alice@example.com"});
  ASSERT_EQ(run({"register"}).exit_code, 0);
  add_account({"acct-bob", "bob@example.com"});
  add_account({"acct-carol", "carol@example.com"});
  add_account({"acct-dave", "dave@example.com"}, /*keep_credential=*/false);  // its query fails
  // Snapshots taken before any dry run; each case compares against them to show nothing was
  // changed.
  const std::string index = read(data_home() / "index.json");
  const std::string active = read(codex_home() / "auth.json");
  const auto scenario = tmp_.path() / "scenario.json";
  const Overrides env = {{"CODEX_CLI_PATH", text(fake_codex())},
                         {"VARNEL_FAKE_SCENARIO", text(scenario)},
                         {"VARNEL_SETTINGS_FILE", text(tmp_.path() / "override.json")}};

  // Without codex, the automatic switch fails with exit 1 and gives the same search explanation,
  // but on standard error.
  expect_output(run({"switch", "--auto", "--dry-run"},
                    {{"CODEX_CLI_PATH", std::nullopt}, {"PATH", text(tmp_.path())}}),
                1, "",
                "\n错误：没有找到 codex.exe，无法查询额度。\n"
                "查找情况：PATH 里没有 codex.exe；LOCALAPPDATA\\OpenAI\\Codex\\bin 下没有找到\n"
                "可以设置环境变量 CODEX_CLI_PATH 指向 codex.exe 后重试。\n");

  const auto none_left = [](int below) {
    return fmt::format("\n错误：没有可自动切换的账号：其他账号额度都低于 {}% 或需要重新登录\n",
                       below);
  };
  // Each case sets bob's and carol's remaining quotas and the threshold. Dave's query always
  // fails, and alice is never picked. The tighter window decides: in case one bob has
  // min(90,30)=30 and carol min(50,60)=50, so carol wins. An account exactly at the threshold is
  // refused, as carol at 50 with threshold 50 and at 5 with threshold 5 show.
  const struct Case {
    const char* name;
    Json bob, carol;
    int below;
    std::string out, err;
  } cases[] = {
      {"the most left in the tighter window", left(90, 30), left(50, 60), 5,
       "自动选择：carol@example.com（5 小时剩余 50%，每周剩余 60%）\n"
       "演练：切换到 carol@example.com；不会关闭窗口或修改账号。\n可用无感后台：0\n",
       ""},
      {"weekly alone without a 5-hour window", left(std::nullopt, 45), left(40, 60), 5,
       "自动选择：bob@example.com（每周剩余 45%）\n"
       "演练：切换到 bob@example.com；不会关闭窗口或修改账号。\n可用无感后台：0\n",
       ""},
      {"the threshold comes from the setting", left(90, 30), left(50, 60), 50, "", none_left(50)},
      {"every other account low or failing", left(4, 90), left(90, 5), 5, "", none_left(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The threshold is stored by `auto-switch --below` before each dry run.
    ASSERT_EQ(run({"auto-switch", "--below", std::to_string(c.below)}).exit_code, 0);
    // The account in use has the most left of all, and is still never the choice.
    write(scenario, Json{{"usage_by_account",
                          {{"acct-alice", {{"body", left(100, 100)}}},
                           {"acct-bob", {{"body", c.bob}}},
                           {"acct-carol", {{"body", c.carol}}}}}}
                        .dump());
    // Exit code 0 is expected when a choice is printed, and 1 when an error text is expected.
    expect_output(run({"switch", "--auto", "--dry-run"}, env), c.err.empty() ? 0 : 1, c.out, c.err);
    EXPECT_EQ(read(data_home() / "index.json"), index);
    EXPECT_EQ(read(codex_home() / "auth.json"), active);
  }
}

TEST_F(Usage, PrintsEveryAccountInIndexOrder) {
  constexpr std::int64_t kFiveHourReset = 1'900'000'000;
  constexpr std::int64_t kWeeklyReset = 1'900'300'000;
  const auto scenario = tmp_.path() / "scenario.json";
  // Here the back end body is written out by hand. The doubled braces are literal braces for fmt.
  write(
      scenario,
      fmt::format(
          R"({{"usage": {{"body": {{"plan_type": "plus", "rate_limit": {{"allowed": true, "limit_reached": false,
      "primary_window": {{"used_percent": 13, "limit_window_seconds": 18000,
                          "reset_after_seconds": 1, "reset_at": {}}},
      "secondary_window": {{"used_percent": 99, "limit_window_seconds": 604800,
                            "reset_after_seconds": 1, "reset_at": {}}}}},
      "rate_limit_reset_credits": {{"available_count": 4}}}}}}}})",
          kFiveHourReset, kWeeklyReset));
  add_account({"acct-alice", "alice@example.com"});
  add_account({"acct-0123456789"}, /*keep_credential=*/false);

  // Reset times are printed in local time, so the expected hour and minute, and month and day, are
  // computed here rather than written as constants.
  const auto five = *sys::local_time(kFiveHourReset);
  const auto week = *sys::local_time(kWeeklyReset);
  // The account without an email is shown by its id cut to eight characters plus an ellipsis. Its
  // unknown subscription and expiry show as dashes, and its failed query is reported in place of
  // the quota lines.
  expect_output(
      run({"usage"},
          {{"CODEX_CLI_PATH", text(fake_codex())}, {"VARNEL_FAKE_SCENARIO", text(scenario)}}),
      0,
      "codex.exe：" + text(fake_codex()) + "\n\n" +
          "alice@example.com\n"
          "  订阅      : plus\n"
          "  有效期    : 2027-01-31\n" +
          fmt::format("  5 小时    : 剩余 87%（{:02}:{:02} 重置）\n", five.hour, five.minute) +
          fmt::format("  每周      : 剩余 1%（{}月{}日 重置）\n", week.month, week.day) +
          "  可重置次数: 4\n"
          "\n"
          "acct-012…\n"
          "  订阅      : —\n"
          "  有效期    : —\n"
          "  额度读取失败：account/rateLimits/read 失败：codex account authentication required to "
          "read rate limits\n"
          "\n",
      "");
}

}  // namespace
}  // namespace varnel
