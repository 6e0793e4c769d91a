// A token service that rotates refresh tokens the way ChatGPT's does: each refresh token works
// once, and a second use is refused with 401 "refresh_token_reused" and counted. It mints the
// logins it knows, so a test can ask at the end whether a copy of a login still holds a live
// refresh token. It honours revocation as a logout sends it: a revoked refresh token is dead,
// and a revocation of a token that one of the watched saved copies holds is counted. Native
// build only, on a MockBackend.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "contract/mock_backend.h"
#include "store/store.h"
#include "support/fixtures.h"

namespace varnel::test {

class TokenService {
 public:
  // Serves `backend`'s token path. The logins it mints carry access tokens valid for
  // `minted_lifetime`, its refreshes for `refreshed_lifetime`. The CLI refreshes a token that
  // ends within five minutes, so a refreshed one must outlast that, or it refreshes again and
  // again; 5 min + a few seconds makes every later start of the CLI refresh again.
  TokenService(MockBackend& backend,
               std::chrono::seconds minted_lifetime,
               std::chrono::seconds refreshed_lifetime = kRefreshedLifetime);
  static constexpr std::chrono::seconds kRefreshedLifetime{5 * 60 + 3};
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  // A fresh auth.json for `login`, as Codex writes it after a browser login, with a new live
  // refresh token.
  std::string mint(const Login& login);

  int refreshes() const;
  int reuses() const;
  int revocations() const;
  // Revocations of a refresh token that a saved copy under `data_home` held when it came.
  int kept_revocations() const;
  void watch_saved_copies(const std::filesystem::path& data_home);
  // Whether `auth_json` holds a refresh token that the service would still accept.
  bool live(std::string_view auth_json) const;
  // The login that a browser login's authorization code is exchanged for from now on (form
  // encoded, as the CLI's login server sends it). Its API-key exchange is refused, which the CLI
  // takes in its stride.
  void set_browser_login(const Login& login);
  // Every refresh waits this long before its answer (the server answers one request at a time).
  void set_delay(std::chrono::milliseconds delay);

 private:
  struct Grant {
    Login login;
    bool spent = false;
    bool revoked = false;
  };
  MockAnswer refresh(const std::string& body);
  MockAnswer revoke(const std::string& body);
  std::string mint_locked(Login login, std::chrono::seconds lifetime);  // with the mutex held

  std::chrono::seconds minted_lifetime_;
  std::chrono::seconds refreshed_lifetime_;
  mutable std::mutex mutex_;
  std::map<std::string, Grant> grants_;  // by refresh token
  std::uint64_t minted_ = 0;
  std::int64_t last_issued_ = 0;
  int refreshes_ = 0;
  int reuses_ = 0;
  int revocations_ = 0;
  int kept_revocations_ = 0;
  std::optional<std::filesystem::path> watched_;
  std::optional<Login> browser_login_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace varnel::test
