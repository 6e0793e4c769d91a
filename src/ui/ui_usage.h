// The window's background usage refresh: a small pool of worker threads that run usage queries
// for queued accounts, at most a settable number at a time, and the UI thread's bookkeeping of
// a refresh pass (what is queued, what is still out, whether anything failed, what the status
// line says). Nothing here touches a window: the worker's "tell the window" step and the query
// itself are handed in, so the pool runs the same way under tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "appserver/usage.h"
#include "base/channel.h"
#include "store/store.h"

namespace varnel {

struct RefreshJob {
  std::string account_id;
  DataPaths paths;
};

struct RefreshResult {
  std::string account_id;
  UsageOutcome outcome;
  std::int64_t at = 0;  // Unix seconds when the query ended
};

// Runs on a worker thread and blocks for the whole query.
using RefreshQuery = std::function<UsageOutcome(const RefreshJob&)>;
// Called by a worker after each result is sent, so that the UI collects it at once (the window
// posts itself WM_APP+1). Must not fail when the window is already gone.
using RefreshNotify = std::function<void()>;

// The real query: codex.exe is looked up once, on the first job, and shared by every worker.
RefreshQuery usage_refresh_query(std::shared_ptr<CodexCell> codex);

inline constexpr int kMaxRefreshWorkers = 16;

// 0 and below count as 1; above 16 counts as 16.
int clamp_refresh_limit(int requested);

class RefreshService {
 public:
  RefreshService(RefreshQuery query, RefreshNotify notify);
  RefreshService(const RefreshService&) = delete;
  RefreshService& operator=(const RefreshService&) = delete;
  // Closes the job channel and waits for every worker: jobs not yet started are dropped, a
  // running query is waited for (it ends within a few request time limits).
  ~RefreshService();

  // Stores the clamped limit, wakes the workers waiting for a slot, and starts workers until
  // there are as many as the limit. Workers are never stopped: when the limit drops, the surplus
  // ones wait in the limiter, and a lower limit takes hold as running queries finish.
  void set_limit(int requested);

  // False once the service is closed; the job was not queued.
  [[nodiscard]] bool send(RefreshJob job);
  // Ends the workers after their current job; later sends fail.
  void close();

  // Waits for the next result until `deadline` (pass now() to only drain).
  Receive receive_until(Channel<RefreshResult>::Clock::time_point deadline, RefreshResult& out);

  std::size_t worker_count() const;

 private:
  void work();
  // Waits for a free slot; false when the service closed meanwhile.
  bool enter_limiter();
  void leave_limiter();

  RefreshQuery query_;
  RefreshNotify notify_;
  Channel<RefreshJob> jobs_;
  Channel<RefreshResult> results_;

  // The limiter. Its lock is held only to test and change the counters, never across a query.
  mutable std::mutex mutex_;
  std::condition_variable slot_free_;
  int limit_ = 1;
  int running_ = 0;
  bool closed_ = false;

  // Touched only by the UI thread (set_limit and the destructor).
  std::vector<std::thread> workers_;
};

std::unique_ptr<RefreshService> start_refresh_service(int limit,
                                                      RefreshQuery query,
                                                      RefreshNotify notify);
void set_refresh_limit(RefreshService& service, int limit);

// ---- The UI thread's side

inline constexpr std::string_view kRefreshAllText = "正在刷新全部账号";
inline constexpr std::string_view kRefreshUnavailableText = "刷新失败，刷新服务不可用";
inline constexpr std::string_view kRefreshServiceGoneError = "刷新服务不可用，请重新打开切号器";
inline constexpr std::string_view kRefreshSucceededText = "刷新成功";
inline constexpr std::string_view kRefreshFailedText = "刷新失败，请检查账号状态";

// "正在刷新" and the e-mail as the window shows it (already masked when masking is on).
std::string refresh_account_text(std::string_view shown_email);

// One account's refresh figures in the window's per-account table.
struct AccountRefresh {
  std::optional<UsageSnapshot> usage;  // kept through a failed query
  bool refreshing = false;
  bool failed = false;
  bool needs_login = false;
  std::string last_error;
  // Unix seconds of the latest result, the window's own query (failed or not) or the figures a
  // bridge reported.
  std::int64_t result_at = 0;
};

// Finds a listed account's figures by identifier; null when it is no longer listed.
using AccountRefreshLookup = std::function<AccountRefresh*(std::string_view account_id)>;

// A job the window wants to queue; no paths means the window has no query input for it.
struct RefreshRequest {
  std::string account_id;
  std::optional<DataPaths> paths;
};

// The refresh pass as the UI thread keeps it. A pass starts when the in-flight set goes from
// empty to non-empty and ends when it is empty again; requests made during a pass join it.
class RefreshTracker {
 public:
  // Queues the requests in order, skipping accounts without query input and accounts already
  // queued. Returns the status text to show: `request_text`, or kRefreshUnavailableText when
  // nothing is in flight and a send failed; nothing when no account was requested. When the
  // request text is returned, the caller restarts the request's instant.
  std::optional<std::string> queue(const std::vector<RefreshRequest>& requests,
                                   std::string_view request_text,
                                   const AccountRefreshLookup& lookup,
                                   RefreshService* service);

  struct Applied {
    bool changed = false;               // repaint
    std::optional<std::string> status;  // the pass ended: kRefreshSucceededText or ...Failed...
  };
  // Applies one result. `busy_text_shown`: the status line shows a longer operation's text
  // (a switch, a login), which the end of a pass must not overwrite.
  Applied apply(const RefreshResult& result,
                const AccountRefreshLookup& lookup,
                bool busy_text_shown);

  bool in_flight() const { return !in_flight_.empty(); }
  bool is_queued(std::string_view account_id) const;

 private:
  std::set<std::string, std::less<>> queued_;
  std::set<std::string, std::less<>> in_flight_;
  bool pass_failed_ = false;
};

// Drains the result channel and applies every result; `status` is the last pass-end text.
RefreshTracker::Applied collect_results(RefreshService& service,
                                        RefreshTracker& tracker,
                                        const AccountRefreshLookup& lookup,
                                        bool busy_text_shown);

enum class PeriodicRefresh { none, all_accounts, current_account };

// Tested on every timer tick: all accounts when `all_minutes` have passed since the last
// all-accounts refresh, otherwise the current account when `active_minutes` have passed since
// its last refresh. The caller restarts the instants (refresh_all restarts both).
PeriodicRefresh periodic_refresh_due(std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::time_point last_all,
                                     std::chrono::steady_clock::time_point last_current,
                                     int all_minutes,
                                     int active_minutes);

}  // namespace varnel
