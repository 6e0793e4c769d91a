// Codex's own logout around a kept login, with the real Codex CLI as the back end behind our
// bridge and a token service that honours revocation. Codex revokes the refresh token of the file
// login it logs out of; a saved copy of that login holds the same token. Desktop's logout must
// leave every saved copy live, Codex logged out, and any saved account ready to switch to.
#include <fmt/format.h>

#include "contract/real_seamless_fixture.h"

namespace varnel {
namespace {

using namespace test;
using namespace std::chrono_literals;

class RealLogout : public RealSeamless {
 protected:
  // Logins from the rotating token service that stay valid for the whole test.
  void SetUp() override {
    set_up(1h);
    if (!HasFatalFailure())
      tokens_->watch_saved_copies(data_home());
  }

  void log_out(int id) {
    const Json answer = ask(id, "account/logout", Json(nullptr));
    EXPECT_TRUE(answer.contains("result")) << answer.dump() << "\n" << log();
    EXPECT_TRUE(wait_until([&] { return !fs::exists(codex_auth()); }, 10s))
        << "Codex keeps its auth.json after logging out";
  }

  // A switch from the logged-out Codex: the back end runs on the target's live saved login.
  void switch_after_logout(const Login& who, int status_id) {
    auto switched = varnel({"switch", who.account_id});
    ASSERT_EQ(switched.exit_code, 0) << switched.err << log();
    const auto saved_copy = read(saved(who));
    EXPECT_TRUE(tokens_->live(saved_copy));
    EXPECT_EQ(read(codex_auth()), saved_copy);
    EXPECT_EQ(load_index(data_home())->active, who.account_id);
    const Json auth = auth_status(status_id);
    EXPECT_EQ(auth["authToken"], *credential_access_token(saved_copy)) << auth.dump();
  }
};

TEST_F(RealLogout, DesktopLoggingOutOfAKeptFileLoginRevokesNothing) {
  start_desktop();
  if (HasFatalFailure())
    return;
  EXPECT_EQ(auth_status(2)["authMethod"], "chatgpt") << "the back end starts on Codex's file login";

  log_out(3);
  EXPECT_EQ(tokens_->revocations(), 0);
  EXPECT_EQ(tokens_->kept_revocations(), 0);
  EXPECT_TRUE(tokens_->live(read(saved(a_))));
  EXPECT_TRUE(tokens_->live(read(saved(b_))));

  switch_after_logout(a_, 4);
  EXPECT_EQ(tokens_->reuses(), 0);
}

TEST_F(RealLogout, LoggingOutAfterASeamlessSwitchRevokesNothing) {
  start_desktop();
  if (HasFatalFailure())
    return;
  ASSERT_EQ(varnel({"switch", "acct-b"}).exit_code, 0) << log();

  log_out(2);
  EXPECT_EQ(tokens_->revocations(), 0);
  switch_after_logout(a_, 3);
  EXPECT_TRUE(tokens_->live(read(saved(b_))));
  EXPECT_EQ(tokens_->reuses(), 0);
}

TEST_F(RealLogout, ALoginVarnelDoesNotKeepIsRevokedAsCodexIntends) {
  const Login stranger{"acct-c", "c@example.com"};
  const std::string login = tokens_->mint(stranger);
  write(codex_auth(), login);
  start_desktop();
  if (HasFatalFailure())
    return;

  log_out(2);
  EXPECT_EQ(tokens_->revocations(), 1);
  EXPECT_EQ(tokens_->kept_revocations(), 0);
  EXPECT_FALSE(tokens_->live(login));
  EXPECT_TRUE(tokens_->live(read(saved(a_))));
  EXPECT_TRUE(tokens_->live(read(saved(b_))));
}

// Desktop signing in again in the browser replaces the kept login in the Codex home. Codex
// revokes nothing for it (0.171.0): this test notices a CLI that starts to.
TEST_F(RealLogout, ABrowserLoginReplacingAKeptLoginRevokesNothing) {
  const Login other{"acct-c", "c@example.com"};
  tokens_->set_browser_login(other);
  start_desktop();
  if (HasFatalFailure())
    return;

  EXPECT_EQ(desktop_browser_login(2), "");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = parse_credential(read(codex_auth()));
        return now && now->account_id == other.account_id;
      },
      30s))
      << read(codex_auth()) << "\n"
      << log();
  EXPECT_EQ(tokens_->revocations(), 0);
  EXPECT_TRUE(tokens_->live(read(saved(a_))));
  EXPECT_TRUE(tokens_->live(read(codex_auth())));
}

// Desktop logs out and signs in again in the browser. Codex 0.171.0 writes the new login to
// auth.json before it checks the account's workspaces, and here that check fails (the local
// service lists none), so the back end stays logged out beside a login file: a state a real
// service outage leaves too. The user registers that login and switches away, and back.
TEST_F(RealLogout, ALoginTheBackEndDidNotTakeIsSwitchedAwayFromAndBack) {
  const Login other{"acct-c", "c@example.com"};
  tokens_->set_browser_login(other);
  start_desktop();
  if (HasFatalFailure())
    return;
  ASSERT_TRUE(ask(2, "account/logout", Json(nullptr)).contains("result"));
  ASSERT_EQ(desktop_browser_login(3), "");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = parse_credential(read(codex_auth()));
        return now && now->account_id == other.account_id;
      },
      30s));
  ASSERT_EQ(varnel({"register"}).exit_code, 0);
  for (const char* target : {"acct-b", "acct-c"}) {
    const auto switched = varnel({"switch", target});
    EXPECT_EQ(switched.exit_code, 0) << target << ": " << switched.err << log();
    EXPECT_EQ(parse_credential(read(codex_auth()))->account_id, target);
  }
  EXPECT_EQ(tokens_->revocations(), 0);
  EXPECT_TRUE(tokens_->live(read(saved(a_))));
  EXPECT_TRUE(tokens_->live(read(codex_auth())));
}

}  // namespace
}  // namespace varnel
