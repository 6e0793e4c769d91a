// No login is lost to a rotated refresh token: the real Codex CLI against a token service that
// rotates like ChatGPT's (each refresh token works once; a second use is a reuse, counted), with
// usage queries, Codex's own refreshes, switches through a running bridge, a failed commit, a
// bridge killed at each step of its commit and a refresh answered after the client's time-out.
// At the end of every case no token was used twice and every copy of a login that a program may
// use still holds a live refresh token.
#include <signal.h>

#include <fstream>
#include <thread>

#include "appserver/usage.h"
#include "contract/real_seamless_fixture.h"
#include "support/scoped_env.h"

namespace varnel {
namespace {

using namespace test;
using namespace std::chrono_literals;

class RealLogins : public RealSeamless {
 protected:
  // Logins minted with a minute left: each is refreshed at its first use.
  void SetUp() override { set_up(60s); }

  static void expect_figures(const sys::Captured& got) {
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out.find("额度读取失败"), std::string::npos) << got.out;
  }
};

TEST_F(RealLogins, CodexRefreshedItsLoginAndThenAUsageQueryRuns) {
  codex_refreshes();
  // The saved copy now holds a spent token; querying with it would be a reuse.
  EXPECT_FALSE(tokens_->live(read(saved(a_))));
  expect_figures(usage());
  EXPECT_GE(tokens_->refreshes(), 3);
  expect_every_copy_live();
  EXPECT_EQ(read(codex_auth()), read(saved(a_)));
}

TEST_F(RealLogins, ManyQueriesOfEveryAccountAtOnce) {
  Login c{"acct-c", "c@example.com"};
  add_account(c);
  std::vector<std::thread> threads;
  std::vector<sys::Captured> consoles(2);
  for (auto& console : consoles)
    threads.emplace_back([&] { console = usage(); });
  std::vector<std::string> failures;
  std::mutex mutex;
  for (int round = 0; round < 2; ++round) {
    for (const Login* who : {&a_, &b_, &c}) {
      threads.emplace_back([&, who] {
        auto got = query_account_usage(codex_, paths(), who->account_id);
        std::lock_guard lock(mutex);
        if (!got)
          failures.push_back(who->account_id + ": " + got.error().to_string());
      });
    }
  }
  for (auto& t : threads)
    t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  for (const auto& console : consoles)
    expect_figures(console);
  // The first query of each account refreshes; the others find its new token.
  EXPECT_GE(tokens_->refreshes(), 3);
  expect_every_copy_live();
}

TEST_F(RealLogins, AQueryOfTheActiveAccountThenSwitchingAwayAndBack) {
  start_desktop();
  if (HasFatalFailure())
    return;
  expect_figures(usage());
  for (const char* target : {"acct-b", "acct-a"}) {
    auto switched = varnel({"switch", target});
    ASSERT_EQ(switched.exit_code, 0) << switched.err << log();
  }
  EXPECT_EQ(load_index(data_home())->active, "acct-a");
  expect_every_copy_live();
}

TEST_F(RealLogins, AFailedSwitchStoresCodexsNewerCopyBack) {
  codex_refreshes();
  // The commit's first write, the store-back into A's saved copy, fails once.
  desktop_env_ = {{"LD_PRELOAD", text(program_dir() / "libstop_at_rename.so")},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                  {"VARNEL_TEST_FAIL_AT", text(saved(a_))}};
  start_desktop();
  if (HasFatalFailure())
    return;
  auto switched = varnel({"switch", "acct-b"});
  EXPECT_EQ(switched.exit_code, 1);
  EXPECT_NE(switched.err.find("原子替换失败"), std::string::npos) << switched.err;
  EXPECT_EQ(load_index(data_home())->active, "acct-a");
  expect_every_copy_live();
}

// A refresh of the target that the token service holds for 10 s: meanwhile Desktop and the back
// end keep talking at their usual pace, and a turn started meanwhile goes out once the switch is
// done.
TEST_F(RealLogins, TheRelayKeepsMovingWhileARefreshIsSlow) {
  start_desktop();
  if (HasFatalFailure())
    return;
  backend_->answer(MockBackend::kModelPath, model_answer(std::nullopt, std::nullopt));
  const auto thread = ask(2, "thread/start", Json::object())["result"]["thread"]["id"];
  ASSERT_TRUE(thread.is_string()) << log();

  tokens_->set_delay(10s);
  const int before = backend_->count(MockBackend::kTokenPath);
  sys::Captured switched;
  std::thread console([&] { switched = varnel({"switch", "acct-b"}); });
  ASSERT_TRUE(wait_until([&] { return backend_->count(MockBackend::kTokenPath) > before; }, 30s));
  const auto refresh_started = std::chrono::steady_clock::now();

  // Requests the back end answers by itself (an unknown method gets its error at once): the mock
  // ChatGPT service answers one connection at a time and is busy holding the refresh.
  int id = 3;
  for (int i = 0; i < 3; ++i, ++id) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(ask(id, "varnel/ping", Json::object()).contains("error")) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "a round trip during the refresh";
  }
  command(fmt::format("turn {}", thread.get<std::string>()));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count("turn/started"), 0) << "the turn waits while the refresh runs";
  console.join();
  const auto switch_done = std::chrono::steady_clock::now();
  EXPECT_EQ(switched.exit_code, 0) << switched.err << log();
  EXPECT_GE(switch_done - refresh_started, 9s);
  ASSERT_TRUE(wait_until([&] { return count("turn/completed") == 1; }, 60s))
      << "and goes out after the switch\n"
      << log();
  tokens_->set_delay(0ms);
  expect_every_copy_live();
}

// The bridge's refresh of a saved login (forced, as when the back end reports its tokens refused),
// answered by the token service only after 25 s, beyond the client's 20 s wait: the token service
// has spent the old refresh token by then, so the child must be let finish writing the new one.
class SlowRefresh : public RealLogins {
 protected:
  // Long-lived tokens: the CLI refreshes only when asked to. (One that refreshes while it starts
  // gives up by itself after 20 s and asks again with the same token, a reuse we cannot prevent.)
  void SetUp() override { set_up(1h); }
};

TEST_F(SlowRefresh, ARefreshAnsweredAfterTheRequestLimitIsKept) {
  // Where a logout would revoke: nothing here logs out, and nothing may reach a real service.
  ScopedEnv revoke("CODEX_REVOKE_TOKEN_URL_OVERRIDE", backend_->origin() + "/oauth/revoke");
  const auto home = saved(b_).parent_path();
  tokens_->set_delay(25s);
  const auto late = force_refresh(codex_, home);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with("等待 app-server 响应超时"))
      << late.error().to_string();
  EXPECT_EQ(tokens_->refreshes(), 1);
  EXPECT_TRUE(tokens_->live(read(saved(b_))));

  tokens_->set_delay(0ms);
  const auto next = force_refresh(codex_, home);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(*next, credential_access_token(read(saved(b_))));
  EXPECT_EQ(tokens_->refreshes(), 2);
  expect_every_copy_live();
}

// The bridge killed at each step of its commit. Long-lived tokens, so that nothing but our own
// refresh of Codex's copy moves the logins on.
struct StopPoint {
  const char* name;
  const char* file;  // "saved-a", "codex", "index"
  const char* when;
  friend void PrintTo(const StopPoint& point, std::ostream* out) { *out << point.name; }
};

class KilledCommit : public RealLogins, public testing::WithParamInterface<StopPoint> {
 protected:
  void SetUp() override { set_up(1h); }

  fs::path stop_file() const {
    const std::string file = GetParam().file;
    return file == "saved-a" ? saved(a_) : file == "codex" ? codex_auth() : index_path(data_home());
  }

  static char process_state(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
  }

  static bool no_temporary_files(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename().string().find(".tmp") != std::string::npos)
        return false;
    }
    return true;
  }
};

TEST_P(KilledCommit, EveryLoginSurvivesAndBothWaysStillSwitch) {
  // Codex's copy is newer than A's saved one, so that the commit stores it back.
  codex_refreshes();
  desktop_env_ = {{"LD_PRELOAD", text(program_dir() / "libstop_at_rename.so")},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                  {"VARNEL_TEST_STOP_AT", text(stop_file())},
                  {"VARNEL_TEST_STOP_WHEN", GetParam().when}};
  start_desktop();
  if (HasFatalFailure())
    return;
  const auto status = parse_json(varnel({"seamless-status"}).out);
  ASSERT_TRUE(status && (*status)["sessions"].size() == 1) << log();
  const int bridge = (*status)["sessions"][0]["proxyPid"].get<int>();

  sys::Captured first;
  std::thread console([&] { first = varnel({"switch", "acct-b"}); });
  const bool stopped = wait_until([&] { return process_state(bridge) == 'T'; }, 60s);
  ::kill(bridge, SIGKILL);
  console.join();
  ASSERT_TRUE(stopped) << "the bridge never reached the step\n" << first.err << log();
  EXPECT_NE(first.exit_code, 0);

  // Codex Desktop comes back with a new bridge; the user switches one way and back.
  command("quit");
  ASSERT_TRUE(desktop_->wait_for(20s));
  forget_desktop();
  desktop_env_.clear();
  start_desktop();
  if (HasFatalFailure())
    return;
  const std::string holder = parse_credential(read(codex_auth()))->account_id;
  const std::string other = holder == "acct-a" ? "acct-b" : "acct-a";
  for (const auto& target : {other, holder}) {
    auto switched = varnel({"switch", target});
    EXPECT_EQ(switched.exit_code, 0) << target << ": " << switched.err << log();
  }
  EXPECT_EQ(load_index(data_home())->active, holder);
  expect_every_copy_live();
  EXPECT_TRUE(no_temporary_files(data_home()));
  EXPECT_TRUE(no_temporary_files(home_->path()));
}

INSTANTIATE_TEST_SUITE_P(Steps,
                         KilledCommit,
                         testing::Values(StopPoint{"BeforeTheStoreBack", "saved-a", "before"},
                                         StopPoint{"BeforeCodexsLoginIsWritten", "saved-a",
                                                   "after"},
                                         StopPoint{"BeforeTheIndexIsSaved", "codex", "after"},
                                         StopPoint{"AfterTheIndexIsSaved", "index", "after"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
