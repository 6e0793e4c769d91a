/*
 * Serves the mock back end's token and revoke paths from a store of one-use refresh tokens guarded
 * by a single mutex. The constructor registers refresh and revoke as handlers. Both mint and
 * refresh go through mint_locked, which records each new refresh token as a Grant keyed by that
 * token. A refresh marks its grant spent and mints a successor, so a second use of that token is
 * refused and counted. A revoke marks the grant revoked and, once watch_saved_copies has been
 * called, checks whether a saved profile copy held the token.
 */
#include "contract/token_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "sys/calendar.h"
#include "sys/fs.h"

namespace varnel::test {
namespace {

// "2026-12-13T04:35:10.000000001Z", as Codex writes `last_refresh`; the counter keeps two
// logins minted in the same second apart.
std::string member(const std::string& body, const char* name) {
  // Yields an empty string when the body is not a JSON object with a string member `name`; an
  // empty token then finds no grant.
  const auto request = parse_json(body);
  return request && request->is_object() && request->contains(name) && (*request)[name].is_string()
             ? (*request)[name].get<std::string>()
             : std::string();
}

// Null unless the auth.json has a string tokens.refresh_token; live then returns false and revoke
// matches no saved copy.
std::optional<std::string> refresh_token_of(std::string_view auth_json) {
  const auto root = parse_json(auth_json);
  if (!root || !root->is_object() || !root->contains("tokens"))
    return std::nullopt;
  const Json& tokens = (*root)["tokens"];
  if (!tokens.is_object() || !tokens.contains("refresh_token") ||
      !tokens["refresh_token"].is_string()) {
    return std::nullopt;
  }
  return tokens["refresh_token"].get<std::string>();
}

// The token endpoint's answer carrying the tokens of the auth.json `minted`.
MockAnswer tokens_answer(const std::string& minted) {
  // The parse result is dereferenced unchecked, so `minted` must be an auth.json with a tokens
  // object, as mint_locked returns.
  const Json tokens = parse_json(minted)->at("tokens");
  return {200, Json{{"id_token", tokens["id_token"]},
                    {"access_token", tokens["access_token"]},
                    {"refresh_token", tokens["refresh_token"]}}
                   .dump()};
}

// Splits epoch seconds into a civil date and a time of day; seconds 0 with nanos 3 gives
// 1970-01-01T00:00:00.000000003Z.
std::string rfc3339(std::int64_t seconds, std::uint64_t nanos) {
  const std::chrono::sys_seconds at{std::chrono::seconds(seconds)};
  const auto days = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss time(at - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     nanos % 1'000'000'000);
}

}  // namespace

TokenService::TokenService(MockBackend& backend,
                           std::chrono::seconds minted_lifetime,
                           std::chrono::seconds refreshed_lifetime)
    : minted_lifetime_(minted_lifetime), refreshed_lifetime_(refreshed_lifetime) {
  backend.handle(MockBackend::kTokenPath,
                 [this](const SeenRequest&, const std::string& body) { return refresh(body); });
  backend.handle(MockBackend::kRevokePath,
                 [this](const SeenRequest&, const std::string& body) { return revoke(body); });
}

std::string TokenService::mint_locked(Login login, std::chrono::seconds lifetime) {
  // Every token is issued after the one before, as by a server whose clock ticks between them:
  // a refresh in the second of its login would otherwise carry the login's `iat` and, with its
  // shorter lifetime, read as the older copy.
  const auto now = std::max(static_cast<std::int64_t>(sys::unix_now()), last_issued_ + 1);
  last_issued_ = now;
  // The counter enters the refresh token, so each mint adds a new grant key instead of overwriting
  // an old one.
  const std::uint64_t n = ++minted_;
  login.access_issued = now;
  login.access_expires = now + lifetime.count();
  login.access_tag = fmt::format("at-{}", n);
  login.last_refresh = rfc3339(now, n);
  login.refresh_token = fmt::format("rt-{}-{}", login.account_id, n);
  grants_.insert_or_assign(login.refresh_token, Grant{login});
  return forge_auth_json(login);
}

std::string TokenService::mint(const Login& login) {
  std::lock_guard lock(mutex_);
  return mint_locked(login, minted_lifetime_);
}

MockAnswer TokenService::refresh(const std::string& body) {
  // The delay is copied under the lock but slept outside it, so the counters, live and set_delay
  // stay callable while a refresh waits.
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = delay_;
  }
  std::this_thread::sleep_for(delay);
  // A form-encoded body is a code exchange. Only an authorization_code grant with a browser login
  // set gets tokens; anything else gets 400. Neither outcome counts as a refresh.
  if (body.starts_with("grant_type=")) {
    std::lock_guard lock(mutex_);
    if (!body.starts_with("grant_type=authorization_code&") || !browser_login_)
      return {400, R"({"error":"unsupported_grant_type"})"};
    return tokens_answer(mint_locked(*browser_login_, minted_lifetime_));
  }
  const std::string token = member(body, "refresh_token");
  std::lock_guard lock(mutex_);
  // Counted before validation, so refused and reused tokens are included.
  ++refreshes_;
  const auto grant = grants_.find(token);
  // Revocation is checked before spending, so a token that is both spent and revoked reads as
  // invalidated, not reused.
  if (grant == grants_.end() || grant->second.revoked)
    return {401, R"({"error":{"code":"refresh_token_invalidated","message":"unknown token"}})"};
  if (grant->second.spent) {
    ++reuses_;
    return {401,
            R"({"error":{"code":"refresh_token_reused","message":"Your refresh token has already )"
            R"(been used to generate a new access token. Please try signing in again."}})"};
  }
  // Marked spent before the successor is minted; the successor keeps the stored login but gets the
  // shorter refreshed lifetime.
  grant->second.spent = true;
  return tokens_answer(mint_locked(grant->second.login, refreshed_lifetime_));
}

void TokenService::set_browser_login(const Login& login) {
  std::lock_guard lock(mutex_);
  browser_login_ = login;
}

MockAnswer TokenService::revoke(const std::string& body) {
  const std::string token = member(body, "token");
  std::lock_guard lock(mutex_);
  ++revocations_;
  if (watched_) {
    std::error_code ec;
    // With ec, a missing profiles directory just yields no entries; the break counts one
    // revocation at most once.
    for (const auto& entry : std::filesystem::directory_iterator(*watched_ / "profiles", ec)) {
      const auto saved = sys::read_file(entry.path() / "auth.json");
      if (saved && refresh_token_of(*saved) == token) {
        ++kept_revocations_;
        break;
      }
    }
  }
  // Unknown tokens still count as revocations and are answered with 200.
  if (const auto grant = grants_.find(token); grant != grants_.end())
    grant->second.revoked = true;
  return {200, "{}"};
}

int TokenService::revocations() const {
  std::lock_guard lock(mutex_);
  return revocations_;
}

int TokenService::kept_revocations() const {
  std::lock_guard lock(mutex_);
  return kept_revocations_;
}

void TokenService::watch_saved_copies(const std::filesystem::path& data_home) {
  std::lock_guard lock(mutex_);
  watched_ = data_home;
}

int TokenService::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

int TokenService::reuses() const {
  std::lock_guard lock(mutex_);
  return reuses_;
}

bool TokenService::live(std::string_view auth_json) const {
  const auto token = refresh_token_of(auth_json);
  if (!token)
    return false;
  std::lock_guard lock(mutex_);
  const auto grant = grants_.find(*token);
  return grant != grants_.end() && !grant->second.spent && !grant->second.revoked;
}

void TokenService::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

}  // namespace varnel::test
