// The refresh pool with an injected query that blocks on a gate and counts how many run at once,
// and the UI thread's pass bookkeeping fed by that pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ui/ui_usage.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets only the weekly share, so a test can tell the query's figures (42) from figures seeded in
// the row (7).
UsageSnapshot weekly(std::uint8_t remaining) {
  UsageSnapshot snapshot;
  snapshot.weekly_remaining = remaining;
  return snapshot;
}

// Queries wait here until the test opens the gate.
class Gate {
 public:
  // Counts the query as running and started, raises peak, and notifies so wait_running can see the
  // new count. It then blocks until set_open(true). The wait releases the mutex, so other queries
  // can enter and be counted meanwhile.
  UsageOutcome pass(const RefreshJob&) {
    std::unique_lock lock(mutex_);
    ++running_;
    ++started_;
    peak_ = std::max(peak_, running_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --running_;
    return UsageOutcome{UsageSnapshot{}, ""};
  }
  // Waits for exactly count running queries, not at least count. A test past this call therefore
  // knows that many workers are blocked in pass.
  void wait_running(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == count; });
  }
  // Notifies after the lock is released, waking every query blocked in pass at once.
  void set_open(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    changed_.notify_all();
  }
  // Sets peak to the number running now, 0 after all results have been received, so the next peak
  // measures only the new jobs.
  void reset_peak() {
    std::lock_guard lock(mutex_);
    peak_ = running_;
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  // Every counter below and open_ is read and written only while this mutex is held.
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int peak_ = 0;
  int started_ = 0;
  bool open_ = false;
};

// The query captures gate by reference, so the gate must outlive the service. Each test declares
// the gate first, so the service is destroyed before it.
std::unique_ptr<RefreshService> gated_service(Gate& gate, int limit) {
  return start_refresh_service(
      limit, [&gate](const RefreshJob& job) { return gate.pass(job); }, nullptr);
}

// Job ids are prefix plus index, for example acct0 to acct9. An ASSERT failure returns from this
// function only, not from the test.
void send_jobs(RefreshService& service, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(service.send(RefreshJob{prefix + std::to_string(i), {}}));
}

// Stops after count distinct ids or on the first receive that yields no value. A duplicate id
// would leave the set smaller than count.
std::set<std::string> receive_all(RefreshService& service, int count) {
  std::set<std::string> ids;
  RefreshResult result;
  while (static_cast<int>(ids.size()) < count &&
         service.receive_until(Clock::now() + 1h, result) == Receive::value)
    ids.insert(result.account_id);
  return ids;
}

// A wrong worker would enter within this pause; it only makes a fault more likely to show,
// nothing is asserted about time.
void let_others_run() {
  std::this_thread::sleep_for(50ms);
}

TEST(RefreshService, LimitIsClampedToOneThroughSixteen) {
  // Each pair is the requested limit and the expected clamped one; values below 1 give 1 and
  // values above 16 give 16.
  const std::pair<int, int> cases[] = {{-3, 1}, {0, 1}, {1, 1}, {5, 5}, {16, 16}, {17, 16}};
  for (const auto& [requested, limit] : cases)
    EXPECT_EQ(clamp_refresh_limit(requested), limit) << requested;
}

// Ten jobs against a limit of 2. Peak is checked while two are blocked, and again after all ten
// have run, so no later moment exceeded the limit either.
TEST(RefreshService, NeverRunsMoreThanTheLimitAndDeliversEveryResult) {
  Gate gate;
  auto service = gated_service(gate, 2);
  send_jobs(*service, "acct", 10);
  gate.wait_running(2);
  let_others_run();
  EXPECT_EQ(gate.peak(), 2);
  gate.set_open(true);
  EXPECT_EQ(receive_all(*service, 10).size(), 10u);
  EXPECT_EQ(gate.peak(), 2);
}

// Raising the limit from 2 to 6 starts four more workers. Lowering it does not stop any (the count
// stays 6), but only two of them take jobs at a time.
TEST(RefreshService, RaisingStartsWorkersAndLoweringLeavesThemWaiting) {
  Gate gate;
  auto service = gated_service(gate, 2);
  EXPECT_EQ(service->worker_count(), 2u);

  set_refresh_limit(*service, 6);
  EXPECT_EQ(service->worker_count(), 6u);
  send_jobs(*service, "first", 6);
  gate.wait_running(6);

  // Lowered while all six run: they finish, and from then on only two at a time.
  set_refresh_limit(*service, 2);
  EXPECT_EQ(service->worker_count(), 6u);
  gate.set_open(true);
  EXPECT_EQ(receive_all(*service, 6).size(), 6u);

  gate.set_open(false);
  gate.reset_peak();
  send_jobs(*service, "second", 6);
  gate.wait_running(2);
  let_others_run();
  EXPECT_EQ(gate.peak(), 2);
  gate.set_open(true);
  EXPECT_EQ(receive_all(*service, 6).size(), 6u);
  EXPECT_EQ(gate.peak(), 2);
  EXPECT_EQ(service->worker_count(), 6u);
}

// With limit 1, one job runs while two wait in the queue. After close, send fails, and the two
// queued jobs are never started, so started stays 1.
TEST(RefreshService, ClosingEndsWorkersAfterTheirCurrentJob) {
  Gate gate;
  auto service = gated_service(gate, 1);
  send_jobs(*service, "acct", 3);
  gate.wait_running(1);
  service->close();
  EXPECT_FALSE(service->send(RefreshJob{"late", {}}));
  gate.set_open(true);
  service.reset();  // joins every worker
  EXPECT_EQ(gate.started(), 1);
}

// A window's account table with a service whose query fails for the accounts given errors.
struct Window {
  // A limit-2 service whose query gives weekly(42) for any id not in errors. For an id in errors
  // it gives no snapshot and that error text.
  explicit Window(std::map<std::string, std::string> errors)
      : service(start_refresh_service(
            2,
            [errors = std::move(errors)](const RefreshJob& job) {
              const auto found = errors.find(job.account_id);
              if (found == errors.end())
                return UsageOutcome{weekly(42), ""};
              return UsageOutcome{std::nullopt, found->second};
            },
            nullptr)) {}

  // Unknown ids resolve to nullptr, as for an account no longer listed.
  AccountRefreshLookup lookup() {
    return [this](std::string_view id) -> AccountRefresh* {
      const auto found = accounts.find(std::string(id));
      return found == accounts.end() ? nullptr : &found->second;
    };
  }
  // Every request carries data paths, so each id has query input. The returned value is
  // tracker.queue's status text.
  std::optional<std::string> queue(const std::vector<std::string>& ids) {
    std::vector<RefreshRequest> requests;
    for (const std::string& id : ids)
      requests.push_back({id, DataPaths{"data", "codex"}});
    return tracker.queue(requests, kRefreshAllText, lookup(), service.get());
  }
  // Applies `count` results as they arrive; the last pass-end text, if any.
  std::optional<std::string> collect(int count, bool busy = false) {
    std::optional<std::string> status;
    RefreshResult result;
    for (int i = 0; i < count; ++i) {
      if (service->receive_until(Clock::now() + 1h, result) != Receive::value)
        break;
      // busy is passed through to apply. With busy true, the pass-end text is expected to be
      // absent.
      auto applied = tracker.apply(result, lookup(), busy);
      if (applied.status)
        status = applied.status;
    }
    return status;
  }

  // Starts with three accounts and no figures. Tests seed usage where they need it.
  std::map<std::string, AccountRefresh> accounts{{"a", {}}, {"b", {}}, {"c", {}}};
  RefreshTracker tracker;
  std::unique_ptr<RefreshService> service;
};

// a and b start with weekly 7, c with no figures, so c's figures are not checked below. A failed
// account keeps 7, and one that succeeds gets 42. needs_login follows needs_new_login of the error
// text. While busy, no pass-end text is returned.
TEST(RefreshPass, EndTextsAndAccountFlags) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> errors;
    bool busy;
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {"all succeed", {}, false, std::string(kRefreshSucceededText)},
      {"one needs login", {{"b", "HTTP 401 Unauthorized"}}, false, std::string(kRefreshFailedText)},
      {"one unreadable", {{"c", "响应里没有每周额度窗口"}}, false, std::string(kRefreshFailedText)},
      {"busy text stays", {{"b", "HTTP 401"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window window(c.errors);
    window.accounts["a"].usage = weekly(7);
    window.accounts["b"].usage = weekly(7);
    // Queuing returns the pass's start text and marks each queued row as refreshing.
    EXPECT_EQ(window.queue({"a", "b", "c"}), std::string(kRefreshAllText));
    EXPECT_TRUE(window.accounts["a"].refreshing);
    // Three results end the pass, after which the tracker has nothing in flight.
    EXPECT_EQ(window.collect(3, c.busy), c.status);
    EXPECT_FALSE(window.tracker.in_flight());
    for (auto& [id, account] : window.accounts) {
      SCOPED_TRACE(id);
      EXPECT_FALSE(account.refreshing);
      const auto error = c.errors.find(id);
      const bool failed = error != c.errors.end();
      EXPECT_EQ(account.failed, failed);
      EXPECT_EQ(account.last_error, failed ? error->second : "");
      EXPECT_EQ(account.needs_login, failed && needs_new_login(error->second));
      // A failure keeps the old figures.
      if (id != "c") {
        EXPECT_EQ(account.usage->weekly_remaining, failed ? 7 : 42);
      }
    }
  }
}

// a is queued twice, yet only one result for it arrives. The second queue still returns the start
// text and sends only b.
TEST(RefreshPass, AnAccountStillQueuedIsNotQueuedAgain) {
  Window window({});
  EXPECT_TRUE(window.queue({"a"}));
  EXPECT_EQ(window.queue({"a", "b"}), std::string(kRefreshAllText));
  EXPECT_EQ(window.collect(2), std::string(kRefreshSucceededText));
  RefreshResult extra;
  // A deadline of now gives an immediate timeout when no third result was sent.
  EXPECT_EQ(window.service->receive_until(Clock::now(), extra), Receive::timeout);
}

// The result for a finds no row through lookup, yet it still counts toward ending the pass.
TEST(RefreshPass, AResultForAnAccountNoLongerListedStillEndsThePass) {
  Window window({});
  EXPECT_TRUE(window.queue({"a"}));
  window.accounts.erase("a");
  EXPECT_EQ(window.collect(1), std::string(kRefreshSucceededText));
}

// Queuing on a closed service returns the unavailable text and records kRefreshServiceGoneError on
// the row. The pass is not left in flight.
TEST(RefreshPass, AClosedServiceIsReported) {
  Window window({});
  window.service->close();
  EXPECT_EQ(window.queue({"a"}), std::string(kRefreshUnavailableText));
  EXPECT_EQ(window.accounts["a"].last_error, kRefreshServiceGoneError);
  EXPECT_FALSE(window.tracker.in_flight());

  // Nothing requested, or only accounts without query input: no failure to report.
  EXPECT_EQ(window.tracker.queue({}, kRefreshAllText, window.lookup(), window.service.get()),
            std::nullopt);
  // A request whose data paths are empty is not sent and its row is not marked refreshing, yet the
  // start text is still returned.
  EXPECT_EQ(window.tracker.queue({{"b", std::nullopt}}, kRefreshAllText, window.lookup(),
                                 window.service.get()),
            std::string(kRefreshAllText));
  EXPECT_FALSE(window.accounts["b"].refreshing);
}

// With intervals of 20 and 2, the thresholds are 1200 s for all accounts and 120 s for the current
// one, both reached at exactly that age. When both are due, all_accounts is chosen.
TEST(RefreshPeriodic, AllAccountsFirstThenTheCurrentOne) {
  const Clock::time_point now = Clock::now();
  struct Case {
    std::chrono::seconds since_all, since_current;
    PeriodicRefresh due;
  };
  const Case cases[] = {
      {0s, 0s, PeriodicRefresh::none},
      {1199s, 119s, PeriodicRefresh::none},
      {1199s, 120s, PeriodicRefresh::current_account},
      {1200s, 0s, PeriodicRefresh::all_accounts},
      {1200s, 120s, PeriodicRefresh::all_accounts},
  };
  for (const Case& c : cases)
    EXPECT_EQ(periodic_refresh_due(now, now - c.since_all, now - c.since_current, 20, 2), c.due)
        << c.since_all.count() << " " << c.since_current.count();
}

}  // namespace
}  // namespace varnel
