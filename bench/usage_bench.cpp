// Usage refresh timings, reported as ratios against a baseline measured in the same run:
//  1. 20 accounts, 5 queries at once, against fake_codex answering after 200 ms: the wall time
//     against the ideal schedule (ceil(20/5) rounds of one whole query, plus the 50 ms spacing
//     the start lock puts between the first round's starts).
//  2. One usage query against the real Codex CLI (its back end mocked on 127.0.0.1) against a
//     bare app-server start and handshake.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "appserver/app_server.h"
#include "appserver/usage.h"
#include "contract/mock_backend.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Wall time of one call to f, in milliseconds, from the steady clock.
template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return Ms(Clock::now() - start).count();
}

// Takes a copy so that the caller's samples keep their order. With 3 or 5 samples, index size/2 is
// the true middle; for example, 3 samples give index 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reports a failed query on stderr but does not stop, so a timing loop still finishes. Its result
// only feeds the exit code.
bool check(const Result<UsageSnapshot>& r) {
  if (!r)
    std::fprintf(stderr, "query failed: %s\n", r.error().to_string().c_str());
  return r.has_value();
}

int refresh_pool() {
  constexpr int kAccounts = 20;
  constexpr int kWorkers = 5;
  const auto fake = sys::current_executable_path()->parent_path() / "fake_codex";
  test::TempDir tmp;
  const auto scenario = tmp.path() / "scenario.json";
  // Every rateLimits read the fake answers waits 200 ms, which makes one query's time mostly that
  // delay.
  std::ofstream(scenario) << R"({"methods":{"account/rateLimits/read":[{"delay_ms":200}]}})";
  test::ScopedEnv env("VARNEL_FAKE_SCENARIO", sys::path_text(scenario));
  std::vector<fs::path> homes;
  // Each account gets its own home and forged auth.json, so parallel queries never share a login
  // file.
  for (int i = 0; i < kAccounts; ++i) {
    homes.push_back(tmp.path() / ("home" + std::to_string(i)));
    fs::create_directories(homes.back());
    std::ofstream(homes.back() / "auth.json")
        << test::forge_auth_json({"acct-" + std::to_string(i), "u" + std::to_string(i) + "@x.com"});
  }

  std::vector<double> singles;
  for (int i = 0; i < 3; ++i) {
    // The baseline is the median of three sequential queries on the first home. Each one includes
    // a whole start, handshake and client teardown.
    singles.push_back(time_ms([&] { check(query_usage(fake, homes[0])); }));
  }
  const double single = median(singles);

  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  const double wall = time_ms([&] {
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        // next++ is atomic, so each index 0..19 goes to exactly one worker. A worker stops once it
        // draws 20 or more.
        for (int i; (i = next++) < kAccounts;) {
          if (!check(query_usage(fake, homes[i])))
            ok = false;
        }
      });
    }
    for (auto& t : workers)
      t.join();
  });
  // Ceiling division: (20 + 4) / 5 = 4 rounds.
  const int rounds = (kAccounts + kWorkers - 1) / kWorkers;
  // The first round's five starts queue behind start_serialised's lock, each followed by a 50 ms
  // sleep, which adds four gaps. For example, with single = 260, ideal = 4·260 + 200 = 1240 ms.
  const double ideal = rounds * single + (kWorkers - 1) * 50.0;
  std::printf("refresh 20 accounts, 5 at once (fake_codex, 200 ms answers)\n");
  std::printf("  one query          %8.1f ms\n", single);
  std::printf("  ideal schedule     %8.1f ms\n", ideal);
  std::printf("  measured wall time %8.1f ms\n", wall);
  std::printf("  ratio to ideal     %8.2f\n", wall / ideal);
  return ok ? 0 : 1;
}

int real_cli() {
  // An unset variable skips this part with success, so the run's exit code depends only on the
  // pool test.
  const auto codex = sys::get_env("VARNEL_REAL_CODEX");
  if (!codex) {
    std::printf("real Codex CLI: skipped (VARNEL_REAL_CODEX not set)\n");
    return 0;
  }
  test::MockBackend backend(test::usage_body(test::UsageWindow{25, 18'000, 1'900'000'000},
                                             test::UsageWindow{40, 604'800, 1'900'500'000}, 3));
  test::RealCodexHome home(*codex, backend.port(), test::forge_auth_json({"acct-real", "r@x.com"}));
  std::vector<double> bare, query;
  bool ok = true;
  for (int i = 0; i < 5; ++i) {
    // The client is destroyed inside the lambda, so the time includes closing its input and
    // waiting for the child to exit.
    bare.push_back(time_ms([&] {
      auto client = AppServerClient::start(*codex, home.path(), {});
      ok = ok && client && client->initialize();
    }));
    // check runs before && ok, so every round still queries after an earlier failure.
    query.push_back(time_ms([&] { ok = check(query_usage(*codex, home.path())) && ok; }));
  }
  std::printf("real Codex CLI, median of 5\n");
  std::printf("  start + handshake  %8.1f ms\n", median(bare));
  std::printf("  usage query        %8.1f ms\n", median(query));
  std::printf("  ratio              %8.2f\n", median(query) / median(bare));
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace varnel

int main() {
  const int a = varnel::refresh_pool();
  const int b = varnel::real_cli();
  // Exits with 1 if either part failed.
  return a || b;
}
