// The exchanges with `codex app-server` that Varnel relies on, run against fake_codex and, in the
// native build, against the real Codex CLI, so that the double cannot drift from the server it
// stands in for. The real CLI runs offline: forged credentials, and behind it either the mock back
// end on 127.0.0.1 or a port that refuses connections. The fake is given the same back-end answers
// through its scenario.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "appserver/app_server.h"
#include "base/json.h"
#include "contract/usage_body.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

#ifndef _WIN32
#include <unistd.h>

#include "contract/mock_backend.h"
#endif

namespace varnel::test {
namespace {

namespace fs = std::filesystem;

enum class Server { fake, real };

void PrintTo(Server server, std::ostream* out) {
  *out << (server == Server::fake ? "fake_codex" : "the real Codex CLI");
}

std::string server_name(const testing::TestParamInfo<Server>& info) {
  return info.param == Server::fake ? "Fake" : "Real";
}

fs::path fake_codex_path() {
  const auto self = sys::current_executable_path();
  return self ? self->parent_path() / ("fake_codex" + self->extension().string()) : fs::path();
}

// What stands behind the server: a ChatGPT back end answering the usage request, or none at all.
struct Backend {
  bool reachable = false;
  int usage_status = 200;
  Json usage;
  Json refreshed_tokens;  // the token service's answer to a refresh; null: it has none
};

Backend serving(int usage_status, Json usage) {
  Backend backend;
  backend.reachable = true;
  backend.usage_status = usage_status;
  backend.usage = std::move(usage);
  return backend;
}

std::string access_token(const std::string& auth_json) {
  return Json::parse(auth_json)["tokens"]["access_token"].get<std::string>();
}

class ContractTest : public testing::TestWithParam<Server> {
 protected:
  // The server under test, started in a new home holding `auth_json` (none when empty).
  Result<AppServerClient> start(const Backend& backend, const std::string& auth_json) {
    if (GetParam() == Server::fake)
      return start_fake(backend, auth_json);
    return start_real(backend, auth_json);
  }

  const fs::path& home() const { return home_; }

 private:
  Result<AppServerClient> start_fake(const Backend& backend, const std::string& auth_json) {
    home_ = dir_.path() / "home";
    if (!auth_json.empty()) {
      if (auto written = sys::replace_file(home_ / "auth.json", auth_json); !written)
        return std::move(written).error();
    }
    Json usage = {{"offline", !backend.reachable}};
    if (backend.reachable) {
      usage["status"] = backend.usage_status;
      usage["body"] = backend.usage;
    }
    Json scenario = {{"usage", usage}};
    if (!backend.refreshed_tokens.is_null())
      scenario["refresh"] = backend.refreshed_tokens;
    const fs::path file = dir_.path() / "scenario.json";
    if (auto written = sys::replace_file(file, scenario.dump()); !written)
      return std::move(written).error();
    scenario_env_.emplace("VARNEL_FAKE_SCENARIO", sys::path_text(file));
    return AppServerClient::start(fake_codex_path(), home_, {});
  }

#ifdef _WIN32
  Result<AppServerClient> start_real(const Backend&, const std::string&) {
    return Error("the real Codex CLI runs only in the native build");
  }
#else
  Result<AppServerClient> start_real(const Backend& backend, const std::string& auth_json) {
    // The native build always runs the real CLI too; CTest says where scripts/setup put it.
    const auto codex = sys::get_env("VARNEL_REAL_CODEX");
    if (!codex || codex->empty())
      return Error("VARNEL_REAL_CODEX is not set");
    if (::access(codex->c_str(), X_OK) != 0)
      return Error("VARNEL_REAL_CODEX is not an executable: " + *codex);

    int port = 0;
    if (backend.reachable) {
      backend_.emplace(backend.usage);
      backend_->answer(MockBackend::kUsagePath, {backend.usage_status, backend.usage.dump()});
      if (!backend.refreshed_tokens.is_null())
        backend_->answer(MockBackend::kTokenPath, {200, backend.refreshed_tokens.dump()});
      port = backend_->port();
    } else {
      refusing_.emplace();
      port = refusing_->port();
    }
    real_home_.emplace(*codex, port, auth_json);
    home_ = real_home_->path();
    if (auth_json.empty())
      sys::remove_file_quietly(home_ / "auth.json");
    return AppServerClient::start(*codex, home_, {});
  }

 protected:
  std::optional<MockBackend> backend_;

 private:
  std::optional<RefusingPort> refusing_;
  std::optional<RealCodexHome> real_home_;
#endif

  TempDir dir_;
  fs::path home_;
  std::optional<ScopedEnv> scenario_env_;
};

// Evaluates `expr` once and shows the error when it failed.
#define ASSERT_OK(expr)                                  \
  do {                                                   \
    const auto& result_ = (expr);                        \
    ASSERT_TRUE(result_) << result_.error().to_string(); \
  } while (0)

const Json kAuthStatusParams = {{"includeToken", true}, {"refreshToken", false}};

TEST_P(ContractTest, HandshakeThenAuthStatusOfAFileLogin) {
  const std::string auth = forge_auth_json(Login("acct-contract-1", "one@example.com"));
  auto client = start({}, auth);
  ASSERT_OK(client);
  ASSERT_OK(client->initialize());

  auto status = client->request("getAuthStatus", kAuthStatusParams);
  ASSERT_OK(status);
  EXPECT_EQ(status->value("authToken", Json()), access_token(auth));
  EXPECT_EQ(status->value("authMethod", Json()), "chatgpt");
}

TEST_P(ContractTest, RateLimitsFailWithASendErrorWhenTheBackEndIsUnreachable) {
  auto client = start({}, forge_auth_json(Login("acct-contract-2")));
  ASSERT_OK(client);
  ASSERT_OK(client->initialize());

  auto limits = client->request("account/rateLimits/read", {{"excludeResetCreditDetails", true}});
  ASSERT_FALSE(limits);
  // The usage query's retry rules look for these words.
  EXPECT_TRUE(limits.error().message().starts_with("account/rateLimits/read 失败："))
      << limits.error().message();
  EXPECT_NE(limits.error().message().find("error sending request"), std::string::npos)
      << limits.error().message();
}

TEST_P(ContractTest, BrowserLoginStartGivesAnAuthUrl) {
  // As the browser login runs it: an empty home, no login yet.
  auto client = start({}, "");
  ASSERT_OK(client);
  ASSERT_OK(client->initialize());

  auto started = client->request(
      "account/login/start",
      {{"type", "chatgpt"}, {"useHostedLoginSuccessPage", true}, {"appBrand", "codex"}});
  ASSERT_OK(started);
  const Json url = started->value("authUrl", Json());
  ASSERT_TRUE(url.is_string()) << started->dump();
  EXPECT_TRUE(url.get<std::string>().starts_with("http")) << url;
}

TEST_P(ContractTest, RateLimitsCarryTheBackEndFigures) {
  const std::string auth = forge_auth_json(Login("acct-contract-3"));
  const Backend backend =
      serving(200, usage_body({{12, 18000, 1800000000}}, {{40, 604800, 1800500000}}, 3));
  auto client = start(backend, auth);
  ASSERT_OK(client);
  ASSERT_OK(client->initialize());

  const Json five_hours = {
      {"usedPercent", 12}, {"windowDurationMins", 300}, {"resetsAt", 1800000000}};
  const Json weekly = {
      {"usedPercent", 40}, {"windowDurationMins", 10080}, {"resetsAt", 1800500000}};
  // The usage query asks with excludeResetCreditDetails first and with empty params on retry.
  for (const Json& params : {Json{{"excludeResetCreditDetails", true}}, Json::object()}) {
    SCOPED_TRACE(params.dump());
    auto limits = client->request("account/rateLimits/read", params);
    ASSERT_OK(limits);
    for (const char* where : {"/rateLimitsByLimitId/codex", "/rateLimits"}) {
      SCOPED_TRACE(where);
      const Json::json_pointer at(where);
      ASSERT_TRUE(limits->contains(at)) << limits->dump();
      EXPECT_EQ(limits->at(at).value("primary", Json()), five_hours);
      EXPECT_EQ(limits->at(at).value("secondary", Json()), weekly);
    }
    EXPECT_EQ(limits->value(Json::json_pointer("/rateLimitResetCredits/availableCount"), Json()),
              3);
  }
#ifndef _WIN32
  if (backend_) {
    // The account's own tokens reached the back end.
    ASSERT_EQ(backend_->count(MockBackend::kUsagePath), 2);
    for (const auto& seen : backend_->requests()) {
      if (seen.path != MockBackend::kUsagePath)
        continue;
      EXPECT_EQ(seen.authorization, "Bearer " + access_token(auth));
      EXPECT_EQ(seen.account_id, "acct-contract-3");
    }
  }
#endif
}

TEST_P(ContractTest, BackEndRefusalsBecomeErrorTexts) {
  const struct {
    int status;
    const char* text;
  } cases[] = {{502, "502 Bad Gateway"}, {401, "401 Unauthorized"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Backend backend =
        serving(c.status, usage_body({{1, 18000, 1800000000}}, {{1, 604800, 1800500000}}, 0));
    auto client = start(backend, forge_auth_json(Login("acct-contract-4")));
    ASSERT_OK(client);
    ASSERT_OK(client->initialize());

    auto limits = client->request("account/rateLimits/read", {{"excludeResetCreditDetails", true}});
    ASSERT_FALSE(limits);
    EXPECT_TRUE(limits.error().message().starts_with(
        "account/rateLimits/read 失败：failed to fetch codex rate limits: "))
        << limits.error().message();
    EXPECT_NE(limits.error().message().find(c.text), std::string::npos) << limits.error().message();
  }
}

// The bridge hands an account's tokens to Codex Desktop's back end, whose handshake carries
// experimentalApi; the server then uses those tokens without touching auth.json.
TEST_P(ContractTest, TokenLoginNeedsTheExperimentalApiAndReplacesTheTokensInUse) {
  Login other("acct-contract-6", "six@example.com");
  other.plan = "pro";
  const std::string token = access_token(forge_auth_json(other));
  const Json tokens = {{"type", "chatgptAuthTokens"},
                       {"accessToken", token},
                       {"chatgptAccountId", "acct-contract-6"},
                       {"chatgptPlanType", "pro"}};
  for (const bool experimental : {false, true}) {
    SCOPED_TRACE(experimental ? "experimentalApi" : "no capabilities");
    const std::string auth = forge_auth_json(Login("acct-contract-5"));
    auto client = start({}, auth);
    ASSERT_OK(client);
    Json hello = {{"clientInfo", {{"name", "varnel"}, {"title", "Varnel"}, {"version", "1"}}}};
    if (experimental)
      hello["capabilities"] = {{"experimentalApi", true}};
    ASSERT_OK(client->request("initialize", hello));
    ASSERT_OK(
        client->send(OrderedJson{{"method", "initialized"}, {"params", OrderedJson::object()}}));

    auto login = client->request("account/login/start", tokens);
    if (!experimental) {
      ASSERT_FALSE(login);
      EXPECT_NE(login.error().message().find("experimentalApi"), std::string::npos)
          << login.error().message();
      continue;
    }
    ASSERT_OK(login);
    auto status = client->request("getAuthStatus", kAuthStatusParams);
    ASSERT_OK(status);
    EXPECT_EQ(status->value("authToken", Json()), token);
    EXPECT_EQ(status->value("authMethod", Json()), "chatgptAuthTokens");
    auto on_disk = sys::read_file(home() / "auth.json");
    ASSERT_OK(on_disk);
    EXPECT_EQ(*on_disk, auth);
  }
}

// Fresh tokens for a saved account come from a private server asked to refresh; it must answer
// with the new access token and have written it to the auth.json in its home.
TEST_P(ContractTest, ForcedRefreshRewritesAuthJson) {
  Login account("acct-contract-7", "seven@example.com");
  const std::string auth = forge_auth_json(account);
  const std::string fresh = access_token(forge_auth_json(Login("acct-contract-7", "new@x.com")));
  Backend backend = serving(200, usage_body({}, {{1, 604800, 1800500000}}, 0));
  backend.refreshed_tokens = {
      {"id_token", fresh}, {"access_token", fresh}, {"refresh_token", "rt-refreshed"}};
  auto client = start(backend, auth);
  ASSERT_OK(client);
  ASSERT_OK(client->initialize());

  auto status = client->request("getAuthStatus", {{"includeToken", true}, {"refreshToken", true}});
  ASSERT_OK(status);
  EXPECT_EQ(status->value("authToken", Json()), fresh);
  auto on_disk = sys::read_file(home() / "auth.json");
  ASSERT_OK(on_disk);
  auto saved = parse_credential(*on_disk);
  ASSERT_OK(saved);
  EXPECT_EQ(saved->account_id, "acct-contract-7");
  EXPECT_EQ(Json::parse(*on_disk)["tokens"].value("access_token", ""), fresh);
  EXPECT_EQ(Json::parse(*on_disk)["tokens"].value("refresh_token", ""), "rt-refreshed");
}

#ifdef _WIN32
// The real CLI's Windows build does not run under Wine; its side runs in the native build.
INSTANTIATE_TEST_SUITE_P(Server, ContractTest, testing::Values(Server::fake), server_name);
#else
INSTANTIATE_TEST_SUITE_P(Server,
                         ContractTest,
                         testing::Values(Server::fake, Server::real),
                         server_name);
#endif

}  // namespace
}  // namespace varnel::test
