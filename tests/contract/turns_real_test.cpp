// Turns of the real Codex CLI against the mock back end: what the app-server tells its client
// about the account's quota after each model answer, which account a model request is made for,
// and how a turn ends when the account's quota is used up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appserver/app_server.h"
#include "base/json.h"
#include "contract/mock_backend.h"
#include "contract/usage_body.h"
#include "support/fixtures.h"
#include "sys/env.h"

namespace varnel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kFiveHourReset = 1'900'000'000;
constexpr std::int64_t kWeeklyReset = 1'900'300'000;
constexpr UsageWindow kFiveHour{96, 18'000, kFiveHourReset};
constexpr UsageWindow kWeekly{40, 604'800, kWeeklyReset};

Json window_json(const UsageWindow& w) {
  return {{"usedPercent", w.used_percent},
          {"windowDurationMins", w.window_seconds / 60},
          {"resetsAt", w.reset_at}};
}

// The real app-server in a home holding A's login, with one thread started. Its client says
// experimentalApi, as Codex Desktop does, so that other tokens can be handed to it.
class RealTurns : public testing::Test {
 protected:
  void SetUp() override {
    const auto codex = sys::get_env("VARNEL_REAL_CODEX");
    ASSERT_TRUE(codex && fs::exists(*codex)) << "VARNEL_REAL_CODEX must name the real Codex CLI";
    home_.emplace(*codex, backend_.port(), forge_auth_json(Login("acct-a", "a@example.com")));
    auto client = AppServerClient::start(*codex, home_->path(), {});
    ASSERT_TRUE(client) << client.error().to_string();
    client_.emplace(std::move(*client));
    const Json hello = {{"clientInfo", {{"name", "varnel"}, {"version", "1"}}},
                        {"capabilities", {{"experimentalApi", true}}}};
    auto answered = client_->request("initialize", hello);
    ASSERT_TRUE(answered) << answered.error().to_string();
    ASSERT_TRUE(
        client_->send(OrderedJson{{"method", "initialized"}, {"params", OrderedJson::object()}}));
    auto thread = client_->request("thread/start", Json::object());
    ASSERT_TRUE(thread) << thread.error().to_string();
    thread_ = thread->value(Json::json_pointer("/thread/id"), "");
    ASSERT_FALSE(thread_.empty()) << thread->dump();
  }

  // Runs one turn: the notifications the server sent from turn/start until turn/completed.
  std::vector<Json> turn() {
    client_->pending().clear();
    auto started = client_->request(
        "turn/start",
        {{"threadId", thread_}, {"input", {{{"type", "text"}, {"text", "Say hello."}}}}});
    if (!started) {
      ADD_FAILURE() << started.error().to_string();
      return {};
    }
    std::vector<Json> seen(client_->pending().begin(), client_->pending().end());
    const auto completed = [&] {
      return std::ranges::any_of(
          seen, [](const Json& m) { return m.value("method", "") == "turn/completed"; });
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!completed()) {
      std::string line;
      if (client_->next_line(deadline, line) != Receive::value) {
        ADD_FAILURE() << "the turn did not complete" << client_->stderr_suffix();
        break;
      }
      auto message = parse_json(line);
      if (message && message->contains("method") && !message->contains("id"))
        seen.push_back(std::move(*message));
    }
    return seen;
  }

  // The first notification `method` among `seen`, its position and its params.
  static std::pair<std::size_t, Json> notification(const std::vector<Json>& seen,
                                                   const char* method) {
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].value("method", "") == method)
        return {i, seen[i].value("params", Json())};
    }
    ADD_FAILURE() << "no " << method;
    return {seen.size(), Json::object()};
  }

  // The ChatGPT-Account-Id of each model request so far.
  std::vector<std::string> model_requests_for() const {
    std::vector<std::string> accounts;
    for (const auto& seen : backend_.requests()) {
      if (seen.path == MockBackend::kModelPath)
        accounts.push_back(seen.account_id);
    }
    return accounts;
  }

  MockBackend backend_{usage_body(kFiveHour, kWeekly, 0)};
  std::optional<RealCodexHome> home_;
  std::optional<AppServerClient> client_;
  std::string thread_;
};

// Every model answer's rate-limit headers reach the client as account/rateLimits/updated, before
// the turn ends; after tokens are handed over, the next model request is made for the new account.
TEST_F(RealTurns, EveryModelAnswerReportsTheWindowsOfTheAccountItWasMadeFor) {
  constexpr UsageWindow kWeeklyOfB{10, 604'800, kWeeklyReset + 3600};
  // A's answers say 96 % of the 5-hour window is used; B has a weekly window only.
  backend_.handle(MockBackend::kModelPath, [=](const SeenRequest& request, const std::string&) {
    return request.account_id == "acct-b" ? model_answer(std::nullopt, kWeeklyOfB)
                                          : model_answer(kFiveHour, kWeekly);
  });
  const auto expect_turn = [&](const Json& primary, const Json& secondary) {
    const auto seen = turn();
    const auto [at, limits] = notification(seen, "account/rateLimits/updated");
    EXPECT_EQ(limits.value(Json::json_pointer("/rateLimits/limitId"), Json()), "codex");
    EXPECT_EQ(limits.value(Json::json_pointer("/rateLimits/primary"), Json()), primary)
        << limits.dump();
    EXPECT_EQ(limits.value(Json::json_pointer("/rateLimits/secondary"), Json()), secondary)
        << limits.dump();
    const auto [end, completed] = notification(seen, "turn/completed");
    EXPECT_LT(at, end);
    EXPECT_EQ(completed.value(Json::json_pointer("/turn/status"), Json()), "completed")
        << completed.dump();
  };

  expect_turn(window_json(kFiveHour), window_json(kWeekly));
  EXPECT_EQ(model_requests_for(), std::vector<std::string>{"acct-a"});

  const Json tokens = Json::parse(forge_auth_json(Login("acct-b", "b@example.com")))["tokens"];
  auto login = client_->request("account/login/start", {{"type", "chatgptAuthTokens"},
                                                        {"accessToken", tokens["access_token"]},
                                                        {"chatgptAccountId", "acct-b"},
                                                        {"chatgptPlanType", "plus"}});
  ASSERT_TRUE(login) << login.error().to_string();
  expect_turn(nullptr, window_json(kWeeklyOfB));
  EXPECT_EQ(model_requests_for(), (std::vector<std::string>{"acct-a", "acct-b"}));
}

// A model request refused for a used-up quota is not asked again: the client hears the error,
// marked usageLimitExceeded and not to be retried, and the turn fails. codexErrorInfo is a plain
// string here; other failures make it an object, e.g. {"responseTooManyFailedAttempts": {...}}
// for a 429 of another kind.
TEST_F(RealTurns, AUsedUpQuotaFailsTheTurnAtOnce) {
  constexpr UsageWindow kFull{100, 18'000, kFiveHourReset};
  backend_.answer(MockBackend::kModelPath, usage_limit_answer(kFull, kWeekly));
  const auto seen = turn();
  EXPECT_EQ(model_requests_for(), std::vector<std::string>{"acct-a"});

  const auto [at, error] = notification(seen, "error");
  EXPECT_EQ(error.value(Json::json_pointer("/error/codexErrorInfo"), Json()), "usageLimitExceeded")
      << error.dump();
  EXPECT_EQ(error.value("willRetry", Json()), false) << error.dump();
  const auto [end, completed] = notification(seen, "turn/completed");
  EXPECT_LT(at, end);
  EXPECT_EQ(completed.value(Json::json_pointer("/turn/status"), Json()), "failed");
  EXPECT_EQ(completed.value(Json::json_pointer("/turn/error/codexErrorInfo"), Json()),
            "usageLimitExceeded")
      << completed.dump();
  // The refusal's headers are reported too.
  const Json limits = notification(seen, "account/rateLimits/updated").second;
  EXPECT_EQ(limits.value(Json::json_pointer("/rateLimits/primary"), Json()), window_json(kFull))
      << limits.dump();
}

}  // namespace
}  // namespace varnel::test
