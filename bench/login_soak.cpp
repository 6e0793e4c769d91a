// Soak of the copies of a login with the real Codex CLI: randomized usage passes over every account
// (five at once, as the window runs them), console queries overlapping them, switches both ways
// through a connected bridge, Codex's own refreshes of the active login, and Desktop logging out
// and the user switching back in, Desktop's browser logins, against a token service that rotates
// like ChatGPT's, honours revocation, and hands out access tokens that run out after five minutes
// and a second, so nearly every use refreshes. Prints operations, refreshes, reuses, revocations of
// kept logins, dead logins and the median wait for a login's lock; reuses, kept revocations and
// dead logins must be 0. Usage: login_soak [OPERATIONS] (default 200), with VARNEL_REAL_CODEX
// naming the CLI.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

#include "appserver/usage.h"
#include "contract/real_seamless_fixture.h"

namespace varnel {
namespace {

using namespace test;
using namespace std::chrono_literals;

int g_operations = 200;

class LoginSoak : public RealSeamless {
 protected:
  // Refreshed tokens outlast the CLI's five-minute margin by a second.
  void SetUp() override {
    set_up(60s, 5min + 1s);
    if (!HasFatalFailure())
      tokens_->watch_saved_copies(data_home());
  }
};

TEST_F(LoginSoak, Run) {
  std::vector<Login> accounts = {a_, b_};
  for (const char* id : {"acct-c", "acct-d", "acct-e"}) {
    accounts.emplace_back(id, std::string(id) + "@example.com");
    add_account(accounts.back());
  }
  start_desktop();
  if (HasFatalFailure())
    return;

  std::mt19937 random(20261213);
  std::mutex mutex;
  std::vector<double> waits;  // milliseconds
  int operations = 0, failures = 0, switches = 0, logouts = 0, logins = 0;
  int desktop_id = 1;  // fake_desktop's last request id
  std::vector<std::string> failed;
  std::string last_step = "start";  // the last step taken alone, for the failures after it
  auto note_failure = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    ++failures;
    if (failed.size() < 5)
      failed.push_back(fmt::format("{} (after {})", what, last_step));
  };
  // One usage query of `id` as the window's workers run it, with its wait for the lock.
  auto query = [&](const std::string& id) {
    std::chrono::milliseconds waited{0};
    auto got = query_account_usage(codex_, {data_home(), home_->path()}, id, &waited);
    {
      std::lock_guard lock(mutex);
      ++operations;
      waits.push_back(static_cast<double>(waited.count()));
    }
    if (!got)
      note_failure(id + ": " + got.error().to_string());
  };

  const auto start = std::chrono::steady_clock::now();
  while (operations < g_operations) {
    // A round of overlapping work: a pass over every account five at once, often with a console
    // query running beside it.
    std::vector<std::thread> running;
    if (random() % 2) {
      running.emplace_back([&] {
        auto got = usage();
        {
          std::lock_guard lock(mutex);
          ++operations;
        }
        if (got.exit_code != 0 || got.out.find("额度读取失败") != std::string::npos)
          note_failure("console usage: " + got.out + got.err);
      });
    }
    // The window's refresh of the current account, overlapping the pass.
    if (random() % 2) {
      const auto active = load_index(data_home())->active.value_or("");
      running.emplace_back([&, active] { query(active); });
    }
    std::vector<std::string> pass;
    for (const auto& who : accounts)
      pass.push_back(who.account_id);
    std::shuffle(pass.begin(), pass.end(), random);
    std::size_t next = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < 5; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          std::string id;
          {
            std::lock_guard lock(mutex);
            if (next == pass.size())
              return;
            id = pass[next++];
          }
          query(id);
        }
      });
    }
    for (auto& t : workers)
      t.join();
    for (auto& t : running)
      t.join();

    // Then, alone, a switch through the bridge, Codex refreshing its own login, or Desktop
    // logging out and a switch logging back in: Codex takes no lock of ours, so nothing of ours
    // may refresh the active login beside it.
    const auto step = random() % 5;
    if (step == 3) {
      const Json answer = ask(++desktop_id, "account/logout", Json(nullptr));
      ++operations, ++logouts;
      if (!answer.contains("result"))
        note_failure("logout: " + answer.dump());
    } else if (step == 4) {
      // Desktop signs out and in again in the browser to one of the accounts (Codex takes a
      // browser login only when signed out), and the user registers that login.
      const Json answer = ask(++desktop_id, "account/logout", Json(nullptr));
      ++operations, ++logouts;
      if (!answer.contains("result"))
        note_failure("logout before a browser login: " + answer.dump());
      const Login& who = accounts[random() % accounts.size()];
      tokens_->set_browser_login(who);
      const std::string failed_login = desktop_browser_login(++desktop_id);
      ++operations, ++logins;
      const bool in = failed_login.empty() && wait_until(
                                                  [&] {
                                                    const auto now =
                                                        parse_credential(read(codex_auth()));
                                                    return now && now->account_id == who.account_id;
                                                  },
                                                  30s);
      if (!in)
        note_failure("browser login " + who.account_id + ": " + failed_login);
      auto registered = varnel({"register"});
      if (registered.exit_code != 0)
        note_failure("register: " + registered.err);
      last_step = "browser login " + who.account_id;
    } else if (step == 3) {
      last_step = "logout";
    }
    if (step == 3 || step < 2) {
      const auto active =
          fs::exists(codex_auth()) ? load_index(data_home())->active.value_or("") : std::string();
      std::string target;
      do
        target = accounts[random() % accounts.size()].account_id;
      while (target == active);
      auto switched = varnel({"switch", target});
      ++operations, ++switches;
      if (switched.exit_code != 0)
        note_failure("switch " + target + ": " + switched.err);
      last_step = "switch " + target;
    } else {
      codex_refreshes();
      ++operations;
      last_step = "Codex's refresh";
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::sort(waits.begin(), waits.end());
  const double median = waits.empty() ? 0 : waits[waits.size() / 2];
  const auto dead = dead_logins();
  fmt::print(
      "login soak: real Codex CLI, {} accounts, rotating refresh tokens\n"
      "  operations         {} ({} switches, {} logouts, {} browser logins) in {:.0f} s, {} "
      "failed\n"
      "  refreshes          {}\n"
      "  reuses             {}\n"
      "  revocations        {} ({} of kept logins)\n"
      "  dead logins        {}\n"
      "  lock wait, median  {:.0f} ms (of {} queries; longest {:.0f} ms)\n",
      accounts.size(), operations, switches, logouts, logins, seconds, failures,
      tokens_->refreshes(), tokens_->reuses(), tokens_->revocations(), tokens_->kept_revocations(),
      dead.size(), median, waits.size(), waits.empty() ? 0 : waits.back());
  for (const auto& f : failed)
    fmt::print("  failure: {}\n", f);
  EXPECT_EQ(tokens_->reuses(), 0);
  EXPECT_EQ(tokens_->kept_revocations(), 0);
  EXPECT_EQ(dead, std::vector<std::string>{});
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1)
    varnel::g_operations = std::max(1, std::atoi(argv[1]));
  return RUN_ALL_TESTS();
}
