// Automatic switching end to end with the real Codex CLI as the back end: fake_desktop starts our
// bridge the way Codex Desktop does and runs real turns, the mock back end answers them with
// each account's rate-limit figures, and the bridge moves to another account between turns.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "bridge/auto_switch.h"
#include "contract/real_seamless_fixture.h"

namespace varnel {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::int64_t kFiveHourReset = 1'900'000'000;
constexpr std::int64_t kWeeklyReset = 1'900'300'000;

class RealAutoSwitch : public RealSeamless {
 protected:
  // A's turns are answered with 96 % of its 5-hour window used, or refused for its quota (with
  // figures that are not low themselves, so that only the refusal counts); B's with 10 % used.
  // Automatic switching is on with the default threshold.
  void answer_turns(bool a_is_refused) {
    ASSERT_TRUE(save_auto_switch(data_home(), {true, 5}));
    backend_->handle(
        MockBackend::kModelPath, [a_is_refused](const SeenRequest& request, const std::string&) {
          const bool a = request.account_id == "acct-a";
          const UsageWindow five_hour{a ? (a_is_refused ? 50 : 96) : 10, 18'000, kFiveHourReset};
          const UsageWindow weekly{40, 604'800, kWeeklyReset};
          return a && a_is_refused ? usage_limit_answer(five_hour, weekly)
                                   : model_answer(five_hour, weekly);
        });
  }

  Json session_status() {
    auto report = parse_json(varnel({"seamless-status"}).out);
    return report && (*report)["sessions"].size() == 1 ? (*report)["sessions"][0] : Json();
  }

  // The account of every model request, in order.
  std::vector<std::string> model_accounts() {
    std::vector<std::string> accounts;
    for (const auto& request : backend_->requests()) {
      if (request.path == MockBackend::kModelPath)
        accounts.push_back(request.account_id);
    }
    return accounts;
  }

  // One turn on A, then one more once the bridge has moved to B by itself.
  void two_turns(const std::string& reason) {
    start_desktop();
    if (HasFatalFailure())
      return;
    const auto backend_pid = session_status()["backendPid"];
    const auto thread = ask(2, "thread/start", Json::object())["result"]["thread"]["id"];
    ASSERT_TRUE(thread.is_string()) << log();
    command(fmt::format("turn {}", thread.get<std::string>()));
    ASSERT_TRUE(wait_until([&] { return count("turn/completed") == 1; }, 60s)) << log();
    ASSERT_TRUE(wait_until([&] { return load_index(data_home())->active == "acct-b"; }, 60s))
        << log();
    command(fmt::format("turn {}", thread.get<std::string>()));
    ASSERT_TRUE(wait_until([&] { return count("turn/completed") == 2; }, 60s)) << log();

    // The turn on A went out once (a refused one is not sent again), the next one on B.
    EXPECT_EQ(model_accounts(), (std::vector<std::string>{"acct-a", "acct-b"}));
    const auto status = session_status();
    EXPECT_EQ(status["backendPid"], backend_pid) << "the same back end goes on";
    EXPECT_EQ(status["autoSwitch"]["last"]["from"], "acct-a");
    EXPECT_EQ(status["autoSwitch"]["last"]["to"], "acct-b");
    EXPECT_EQ(status["autoSwitch"]["last"]["reason"], reason);
    EXPECT_EQ(status["usage"]["account"], "acct-b");
    // Codex 0.171.0 reports only the other family here; its 99 % is never taken for A's figures.
    const Json* usage = json_member(status, "usage");
    ASSERT_TRUE(usage);
    if (!usage->is_null()) {
      EXPECT_EQ((*usage)["fiveHour"]["remaining"], 90) << usage->dump();
    }
    EXPECT_EQ(read(codex_auth()), forge_auth_json(b_));
    EXPECT_EQ(auth_status(5)["authToken"], access_token(b_));
  }
};

TEST_F(RealAutoSwitch, AnAccountRunningLowIsLeftBetweenTurns) {
  answer_turns(false);
  two_turns("low");
}

TEST_F(RealAutoSwitch, AnAccountRefusedForItsQuotaIsLeftBetweenTurns) {
  answer_turns(true);
  two_turns("limit");
}

// Figures of another limit family (a model's quota of its own) are not the account's: A's turns
// come back with 10 % of its own 5-hour window used and 99 % of the other family's, the back end
// tells Desktop of the other family, and the bridge stays on A.
TEST_F(RealAutoSwitch, AnotherLimitFamilyRunningLowSwitchesNothing) {
  ASSERT_TRUE(save_auto_switch(data_home(), {true, 5}));
  backend_->handle(MockBackend::kModelPath, [](const SeenRequest&, const std::string&) {
    auto answer = model_answer(UsageWindow{10, 18'000, kFiveHourReset},
                               UsageWindow{40, 604'800, kWeeklyReset});
    for (const auto& [name, value] : {std::pair{"x-codex-other-primary-used-percent", "99"},
                                      std::pair{"x-codex-other-primary-window-minutes", "300"},
                                      std::pair{"x-codex-other-primary-reset-at", "1900000000"},
                                      std::pair{"x-codex-other-limit-name", "other"}}) {
      answer.headers.emplace_back(name, value);
    }
    return answer;
  });
  start_desktop();
  if (HasFatalFailure())
    return;
  const auto thread = ask(2, "thread/start", Json::object())["result"]["thread"]["id"];
  ASSERT_TRUE(thread.is_string()) << log();
  for (int turn = 1; turn <= 2; ++turn) {
    command(fmt::format("turn {}", thread.get<std::string>()));
    ASSERT_TRUE(wait_until([&] { return count("turn/completed") == turn; }, 60s)) << log();
  }

  std::set<std::string> families;
  for (const auto& message : received()) {
    if (message.value("method", "") == "account/rateLimits/updated") {
      const Json* id = json_member(message["params"]["rateLimits"], "limitId");
      families.insert(id && id->is_string() ? id->get<std::string>() : "");
    }
  }
  EXPECT_TRUE(families.contains("codex_other")) << "the other family was never reported";

  EXPECT_EQ(model_accounts(), (std::vector<std::string>{"acct-a", "acct-a"}));
  const auto status = session_status();
  EXPECT_EQ(status["autoSwitch"]["last"], nullptr);
  EXPECT_EQ(status["pending"], nullptr);
  // Codex 0.171.0 reports only the other family here; its 99 % is never taken for A's figures.
  const Json* usage = json_member(status, "usage");
  ASSERT_TRUE(usage);
  if (!usage->is_null()) {
    EXPECT_EQ((*usage)["fiveHour"]["remaining"], 90) << usage->dump();
  }
  EXPECT_EQ(load_index(data_home())->active, "acct-a");
}

TEST_F(RealAutoSwitch, SwitchAutoPicksByTheFiguresOrRefusesAndTheJsonReportsParseBack) {
  Login c{"acct-c", "c@example.com"};
  add_account(c);
  // Each account's usage as the back end reports it: percent used of the 5-hour and the weekly
  // window. The mock's thread reads them while the test changes them, and may outlive the test.
  struct Used {
    std::mutex mutex;
    std::map<std::string, std::pair<int, int>> by_account = {{"acct-a", {90, 90}},
                                                             {"acct-b", {30, 40}},
                                                             {"acct-c", {10, 20}}};
  };
  const auto used = std::make_shared<Used>();
  backend_->handle(MockBackend::kUsagePath, [used](const SeenRequest& request, const std::string&) {
    std::pair<int, int> figures;
    {
      std::lock_guard lock(used->mutex);
      figures = used->by_account.at(request.account_id);
    }
    const auto [five_hour, weekly] = figures;
    return MockAnswer{
        200, usage_body({{five_hour, 18'000, kFiveHourReset}}, {{weekly, 604'800, kWeeklyReset}}, 0)
                 .dump()};
  });
  start_desktop();
  if (HasFatalFailure())
    return;
  Overrides env = env_;
  env["CODEX_CLI_PATH"] = text(codex_);

  auto picked = run({"switch", "--auto"}, env);
  ASSERT_EQ(picked.exit_code, 0) << picked.err << log();
  EXPECT_TRUE(picked.out.starts_with(
      "自动选择：c@example.com（5 小时剩余 90%，每周剩余 80%）\n已切换，下一轮使用所选账号。\n"))
      << picked.out;
  EXPECT_EQ(load_index(data_home())->active, "acct-c");
  EXPECT_EQ(auth_status(2)["authToken"], access_token(c));

  {
    std::lock_guard lock(used->mutex);
    used->by_account["acct-a"] = {96, 10};
    used->by_account["acct-b"] = {20, 97};
  }
  const auto index_before = read(data_home() / "index.json");
  expect_output(run({"switch", "--auto"}, env), 1, "",
                "\n错误：没有可自动切换的账号：其他账号额度都低于 5% 或需要重新登录\n");
  EXPECT_EQ(read(data_home() / "index.json"), index_before);
  EXPECT_EQ(read(codex_auth()), forge_auth_json(c));

  const auto listed = parse_json(run({"list", "--json"}, env).out);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ((*listed)["active"], "acct-c");
  ASSERT_EQ((*listed)["accounts"].size(), 3u);
  EXPECT_EQ((*listed)["accounts"][2]["current"], true);
  EXPECT_EQ((*listed)["accounts"][0]["email"], "a@example.com");

  const auto usage = parse_json(run({"usage", "--json"}, env).out);
  ASSERT_TRUE(usage) << usage.error().to_string();
  EXPECT_EQ((*usage)["codex"], text(codex_));
  ASSERT_EQ((*usage)["accounts"].size(), 3u);
  EXPECT_EQ((*usage)["accounts"][1]["weekly"],
            Json({{"remaining", 3}, {"resetsAt", kWeeklyReset}}));
  EXPECT_EQ((*usage)["accounts"][0]["fiveHour"]["remaining"], 4);
  EXPECT_EQ((*usage)["accounts"][2]["error"], nullptr);
}

}  // namespace
}  // namespace varnel
