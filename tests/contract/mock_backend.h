// A stand-in for the ChatGPT back end and its token service, so that the real Codex CLI runs
// entirely against 127.0.0.1, and a Codex home prepared to use it. Native build only. Shared by
// the tests and the benchmarks, so it reports set-up failures by throwing std::runtime_error
// (which GoogleTest turns into a test failure) rather than through GoogleTest itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/usage_body.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"

namespace varnel::test {

struct MockAnswer {
  int status = 200;
  std::string body;
  // Held back this long: a model request that keeps a turn running. The server answers one
  // connection at a time, so everything else waits too.
  std::chrono::milliseconds delay{0};
  // Header lines besides the framing; a Content-Type here replaces application/json.
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct SeenRequest {
  std::string method;
  std::string path;  // without the query
  std::string authorization;
  std::string account_id;  // the ChatGPT-Account-Id header
};

// A tiny HTTP/1.1 server on an ephemeral port of 127.0.0.1, answering on its own thread. Every
// answer closes its connection, so one thread serves every client in turn. Requests for paths
// without an answer get 404.
class MockBackend {
 public:
  static constexpr const char* kUsagePath = "/backend-api/wham/usage";
  static constexpr const char* kResetCreditsPath = "/backend-api/wham/rate-limit-reset-credits";
  static constexpr const char* kAccountsCheckPath = "/backend-api/wham/accounts/check";
  static constexpr const char* kTokenPath = "/oauth/token";
  // Where a logout revokes its refresh token.
  static constexpr const char* kRevokePath = "/oauth/revoke";
  // Where RealCodexHome's model provider sends every model request of a turn.
  static constexpr const char* kModelPath = "/backend-api/codex/responses";

  // Answers the account check with an empty list and the usage with `usage_body`.
  explicit MockBackend(const Json& usage_body);
  MockBackend(const MockBackend&) = delete;
  MockBackend& operator=(const MockBackend&) = delete;
  ~MockBackend();

  int port() const;
  std::string origin() const;  // http://127.0.0.1:PORT

  void answer(const std::string& path, MockAnswer answer);
  // Answers `path` by calling `handler` with the request and its body, on the serving thread.
  using Handler = std::function<MockAnswer(const SeenRequest& request, const std::string& body)>;
  void handle(const std::string& path, Handler handler);
  int count(const std::string& path) const;
  std::vector<SeenRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The model's answer to a turn (kModelPath) with the account's windows in the rate-limit headers
// that the back end puts on every model answer (a window left out sends none): a streamed
// assistant message, or the refusal of an account whose quota is used up (429,
// usage_limit_reached), which the CLI does not ask again.
MockAnswer model_answer(const std::optional<UsageWindow>& primary,
                        const std::optional<UsageWindow>& secondary);
MockAnswer usage_limit_answer(const std::optional<UsageWindow>& primary,
                              const std::optional<UsageWindow>& secondary);

// A port of 127.0.0.1 that refuses every connection (bound, never listening): a back end that
// cannot be reached, without ever reaching out of the machine.
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort();
  int port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// A Codex home in which the real CLI talks only to http://127.0.0.1:`port`: config.toml names
// the back end, a model provider on it (the built-in one would send turns to chatgpt.com) and the
// bundled model catalog (so that it fetches no model list), and, while this object lives, our
// environment sends token refreshes and logins there too. Children started meanwhile inherit
// that environment. Logouts revoke there too, so no test can reach a real service.
class RealCodexHome {
 public:
  RealCodexHome(const std::filesystem::path& codex, int port, const std::string& auth_json);
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv refresh_url_;
  ScopedEnv login_issuer_;
  ScopedEnv revoke_url_;
};

// `codex debug models --bundled`, written once per test run into a temporary file.
Result<std::filesystem::path> bundled_model_catalog(const std::filesystem::path& codex);

}  // namespace varnel::test
