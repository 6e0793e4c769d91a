// Automatic switching with the real Codex CLI behind the bridge: how long from the answer that
// carries the quota news to the switch being applied once the turn has ended. Each round starts a
// fresh Desktop and bridge with three accounts: A's answer says it is low, so the bridge reads B's
// and C's usage and moves to B; B's next turn is refused for its quota, and the bridge moves to C
// on the figures it already has. The second move is the measure (no usage queries in it); the
// first is shown with its queries for comparison. The baseline is the same hand-over asked for by
// hand on the idle bridge: what the back end's login and its check cost whoever asks.
// Usage: auto_switch_bench [ROUNDS] (default 5), with VARNEL_REAL_CODEX naming the CLI.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "bridge/auto_switch.h"
#include "bridge/connect_flow.h"
#include "contract/real_seamless_fixture.h"

namespace varnel {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<double> g_with_queries;
std::vector<double> g_without_queries;
std::vector<double> g_by_hand;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class AutoSwitchBench : public RealSeamless {
 protected:
  // Waits until the index names `account` as active; polled every millisecond.
  bool active_becomes(const std::string& account) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (auto index = load_index(data_home()); index && index->active == account)
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST_F(AutoSwitchBench, Round) {
  const Login c{"acct-c", "c@example.com"};
  add_account(c);
  ASSERT_TRUE(save_auto_switch(data_home(), {true, 5}));
  std::atomic<Clock::rep> answered_a{0}, answered_b{0};
  backend_->handle(MockBackend::kModelPath, [&](const SeenRequest& request, const std::string&) {
    const UsageWindow weekly{40, 604'800, 1'900'300'000};
    if (request.account_id == "acct-a") {
      answered_a = Clock::now().time_since_epoch().count();
      return model_answer(UsageWindow{96, 18'000, 1'900'000'000}, weekly);
    }
    if (request.account_id == "acct-b") {
      answered_b = Clock::now().time_since_epoch().count();
      return usage_limit_answer(UsageWindow{100, 18'000, 1'900'000'000}, weekly);
    }
    return model_answer(UsageWindow{10, 18'000, 1'900'000'000}, weekly);
  });
  start_desktop();
  if (HasFatalFailure())
    return;
  const auto thread = ask(2, "thread/start", Json::object())["result"]["thread"]["id"];
  ASSERT_TRUE(thread.is_string()) << log();
  const auto since = [](const std::atomic<Clock::rep>& at) {
    return Clock::time_point(Clock::duration(at.load()));
  };

  command(fmt::format("turn {}", thread.get<std::string>()));
  ASSERT_TRUE(active_becomes("acct-b")) << log();
  g_with_queries.push_back(ms_since(since(answered_a)));
  ASSERT_TRUE(wait_until([&] { return count("turn/completed") == 1; }, 30s)) << log();

  command(fmt::format("turn {}", thread.get<std::string>()));
  ASSERT_TRUE(active_becomes("acct-c")) << log();
  g_without_queries.push_back(ms_since(since(answered_b)));
  ASSERT_TRUE(wait_until([&] { return count("turn/completed") == 2; }, 30s)) << log();

  // The baseline: the same hand-over asked for by hand on the idle bridge, reply included.
  std::this_thread::sleep_for(1s);
  auto sessions = responding_bridges(paths());
  ASSERT_TRUE(sessions && sessions->size() == 1);
  const auto asked = Clock::now();
  auto switched = send_control_request(sessions->front().session, "switch", "acct-b");
  ASSERT_TRUE(switched) << switched.error().to_string();
  g_by_hand.push_back(ms_since(asked));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::GTEST_FLAG(repeat) = rounds;
  const int failed = RUN_ALL_TESTS();
  using varnel::g_by_hand;
  using varnel::g_without_queries;
  using varnel::median;
  const double automatic = median(g_without_queries);
  fmt::print(
      "automatic switch: real Codex CLI, {} rounds, from the model answer with the quota news to "
      "the switch applied\n"
      "  refused turn, figures known     median {:.1f} ms\n"
      "  baseline: switch asked by hand  median {:.1f} ms (the back end's hand-over and the "
      "commit)\n"
      "  added by automatic switching    {:.1f} ms (goal < 100 ms)\n"
      "  low figures, with usage queries median {:.1f} ms\n",
      g_without_queries.size(), automatic, median(g_by_hand), automatic - median(g_by_hand),
      median(varnel::g_with_queries));
  return failed;
}
