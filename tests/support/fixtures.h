// Test fixtures shared by the suites: a temporary folder that cleans up after itself, forged
// Codex credentials (unsigned JWTs with the claims where the login provider puts them), and a
// bridge's status reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "base/base64url.h"
#include "base/json.h"
#include "store/store.h"

namespace varnel::test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("varnel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// header.payload.signature, with a signature nobody checks.
inline std::string forge_jwt(const Json& claims) {
  return base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         base64url_encode(claims.dump()) + "." + base64url_encode("not-a-signature");
}

struct Login {
  Login(std::string id, std::optional<std::string> mail = std::nullopt)
      : account_id(std::move(id)), email(std::move(mail)) {}
  std::string account_id;
  std::optional<std::string> email;
  std::string plan = "plus";
  bool id_in_tokens = true;                  // else only in the id_token's claims
  std::int64_t access_expires = 4102444800;  // the access token's exp: 2100-01-01
  std::string access_tag;                    // makes two access tokens of one account differ
  std::string last_refresh = "2026-12-01T00:00:00Z";  // when Codex last refreshed it
  std::optional<std::int64_t> access_issued;          // the access token's iat
  std::string refresh_token;                          // empty: "rt-" and the account ID
};

// An auth.json as Codex writes it after a ChatGPT login.
inline std::string forge_auth_json(const Login& login) {
  Json claims = {{std::string(kAuthClaim),
                  {{"chatgpt_account_id", login.account_id},
                   {"chatgpt_plan_type", login.plan},
                   {"chatgpt_subscription_active_until", "2027-01-31T00:00:00Z"}}}};
  if (login.email)
    claims["email"] = *login.email;
  Json access = claims;
  access["exp"] = login.access_expires;
  if (login.access_issued)
    access["iat"] = *login.access_issued;
  if (!login.access_tag.empty())
    access["tag"] = login.access_tag;
  Json tokens = {{"id_token", forge_jwt(claims)},
                 {"access_token", forge_jwt(access)},
                 {"refresh_token",
                  login.refresh_token.empty() ? "rt-" + login.account_id : login.refresh_token}};
  if (login.id_in_tokens)
    tokens["account_id"] = login.account_id;
  return Json{{"OPENAI_API_KEY", nullptr}, {"tokens", tokens}, {"last_refresh", login.last_refresh}}
      .dump(2);
}

// What a bridge answers to "status": ready or not, with `active_turns` turns running.
inline Json bridge_status(bool ready, int active_turns = 0) {
  return Json{{"ready", ready},
              {"protocol", 1},
              {"proxyPid", 1},
              {"backendPid", 2},
              {"build", "0"},
              {"version", "0.4.16"},
              {"activeTurns", active_turns},
              {"pending", nullptr},
              {"lastError", nullptr},
              {"active", nullptr}};
}

}  // namespace varnel::test
