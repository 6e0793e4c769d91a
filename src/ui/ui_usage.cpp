/*
 * Runs account usage queries on a pool of worker threads and tracks which accounts a refresh pass
 * is waiting on. Jobs go through one channel to workers that share a limiter, so at most the
 * limit's number of queries run at once. Each result goes back on a second channel, and the notify
 * callback tells the UI to collect. collect_results drains that channel without waiting and feeds
 * RefreshTracker, which updates each account and reports the pass's status when the last in-flight
 * account answers. periodic_refresh_due decides when a timed pass is owed.
 */
#include "ui/ui_usage.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "sys/calendar.h"

namespace varnel {

RefreshQuery usage_refresh_query(std::shared_ptr<CodexCell> codex) {
  // The query holds a share of the cell, so the cell stays alive as long as the query does.
  return [codex = std::move(codex)](const RefreshJob& job) {
    return query_usage_text(*codex, job.paths, job.account_id);
  };
}

int clamp_refresh_limit(int requested) {
  // Zero or a negative request becomes 1; anything above kMaxRefreshWorkers becomes that maximum.
  return std::clamp(requested, 1, kMaxRefreshWorkers);
}

RefreshService::RefreshService(RefreshQuery query, RefreshNotify notify)
    : query_(std::move(query)), notify_(std::move(notify)) {}

RefreshService::~RefreshService() {
  // Closing first wakes workers waiting for a slot or a job; joining then waits for any running
  // query to finish.
  close();
  for (std::thread& worker : workers_)
    worker.join();
}

void RefreshService::set_limit(int requested) {
  const int limit = clamp_refresh_limit(requested);
  {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }
  // Wakes workers blocked on a slot so that a raised limit takes effect at once.
  slot_free_.notify_all();
  // Threads are only ever added: lowering the limit from 4 to 2 keeps four threads but lets only
  // two run a query at a time.
  while (static_cast<int>(workers_.size()) < limit)
    workers_.emplace_back([this] { work(); });
}

bool RefreshService::send(RefreshJob job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return false;
  }
  // Only the UI thread sends and closes, so the channel cannot close between the test and here.
  jobs_.send(std::move(job));
  return true;
}

void RefreshService::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that enter_limiter's wait sees it; notify_all then releases every
    // worker waiting for a slot.
    closed_ = true;
  }
  jobs_.close();
  slot_free_.notify_all();
}

Receive RefreshService::receive_until(Channel<RefreshResult>::Clock::time_point deadline,
                                      RefreshResult& out) {
  return results_.receive_until(deadline, out);
}

std::size_t RefreshService::worker_count() const {
  return workers_.size();
}

bool RefreshService::enter_limiter() {
  std::unique_lock lock(mutex_);
  // Blocks until a slot is free or the service closes; a closed service hands out no slot, even
  // when one is free.
  slot_free_.wait(lock, [this] { return running_ < limit_ || closed_; });
  if (closed_)
    return false;
  ++running_;
  return true;
}

void RefreshService::leave_limiter() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  // Only one slot was freed, so waking one waiter is enough.
  slot_free_.notify_one();
}

void RefreshService::work() {
  for (;;) {
    RefreshJob job;
    // A finite deadline on purpose: some condition-variable implementations overflow when
    // converting time_point::max() for the system call.
    const Receive got =
        jobs_.receive_until(Channel<RefreshJob>::Clock::now() + std::chrono::hours(1), job);
    if (got == Receive::closed)
      return;
    // A timeout only means an hour passed without a job; the worker waits again.
    if (got == Receive::timeout)
      continue;
    // After close the jobs still in the channel are drained without being run.
    if (!enter_limiter())
      continue;
    UsageOutcome outcome = query_(job);
    leave_limiter();
    // The timestamp is taken after the query returns, in Unix seconds.
    const auto at = static_cast<std::int64_t>(sys::unix_now());
    results_.send(RefreshResult{std::move(job.account_id), std::move(outcome), at});
    if (notify_)
      notify_();
  }
}

std::unique_ptr<RefreshService> start_refresh_service(int limit,
                                                      RefreshQuery query,
                                                      RefreshNotify notify) {
  auto service = std::make_unique<RefreshService>(std::move(query), std::move(notify));
  // No worker thread exists until this first set_limit.
  service->set_limit(limit);
  return service;
}

void set_refresh_limit(RefreshService& service, int limit) {
  service.set_limit(limit);
}

std::string refresh_account_text(std::string_view shown_email) {
  // The address follows the prefix directly, without a separator.
  std::string text = "正在刷新";
  text += shown_email;
  return text;
}

std::optional<std::string> RefreshTracker::queue(const std::vector<RefreshRequest>& requests,
                                                 std::string_view request_text,
                                                 const AccountRefreshLookup& lookup,
                                                 RefreshService* service) {
  // A new pass starts only when nothing is in flight; queueing during a running pass keeps an
  // earlier failure counted.
  if (in_flight_.empty())
    pass_failed_ = false;
  bool send_failed = false;
  for (const RefreshRequest& request : requests) {
    AccountRefresh* account = lookup(request.account_id);
    // Unknown accounts, requests without paths and accounts already queued are skipped, so a
    // repeated request adds no second job.
    if (!account || !request.paths || is_queued(request.account_id))
      continue;
    account->refreshing = true;
    account->last_error.clear();
    queued_.insert(request.account_id);
    in_flight_.insert(request.account_id);
    // With no service, or a closed one, the account is marked at once and dropped from the pass,
    // which then counts as failed.
    if (!service || !service->send(RefreshJob{request.account_id, *request.paths})) {
      account->last_error = kRefreshServiceGoneError;
      in_flight_.erase(request.account_id);
      pass_failed_ = true;
      send_failed = true;
    }
  }
  if (requests.empty())
    return std::nullopt;
  // Example: two requests both sent give request_text; one skipped and the other refused give the
  // unavailable text; all of them skipped give request_text.
  if (!in_flight_.empty() || !send_failed)
    return std::string(request_text);
  return std::string(kRefreshUnavailableText);
}

RefreshTracker::Applied RefreshTracker::apply(const RefreshResult& result,
                                              const AccountRefreshLookup& lookup,
                                              bool busy_text_shown) {
  Applied applied;
  // A result for an account that no longer exists still leaves the queue and the pass.
  if (AccountRefresh* account = lookup(result.account_id)) {
    if (result.outcome.snapshot) {
      account->usage = result.outcome.snapshot;
      account->failed = false;
      account->needs_login = false;
    } else {
      account->last_error = result.outcome.error;
      account->failed = true;
      account->needs_login = needs_new_login(result.outcome.error);
      pass_failed_ = true;
    }
    account->refreshing = false;
    // Keeping the larger time means a result that arrives late cannot move the shown time back.
    account->result_at = std::max(account->result_at, result.at);
    applied.changed = true;
  }
  queued_.erase(result.account_id);
  // Only the result that empties the set ends the pass; a late one after that does not.
  const bool was_in_flight = in_flight_.erase(result.account_id) > 0;
  // While a busy text is shown, the pass ends without a status.
  if (was_in_flight && in_flight_.empty() && !busy_text_shown) {
    applied.status = std::string(pass_failed_ ? kRefreshFailedText : kRefreshSucceededText);
    applied.changed = true;
  }
  return applied;
}

bool RefreshTracker::is_queued(std::string_view account_id) const {
  return queued_.find(account_id) != queued_.end();
}

RefreshTracker::Applied collect_results(RefreshService& service,
                                        RefreshTracker& tracker,
                                        const AccountRefreshLookup& lookup,
                                        bool busy_text_shown) {
  RefreshTracker::Applied all;
  RefreshResult result;
  // A deadline of now makes each receive return at once, so this drains what has arrived and never
  // blocks; if several results each end a pass, the last status wins.
  while (service.receive_until(Channel<RefreshResult>::Clock::now(), result) == Receive::value) {
    RefreshTracker::Applied one = tracker.apply(result, lookup, busy_text_shown);
    all.changed = all.changed || one.changed;
    if (one.status)
      all.status = std::move(one.status);
  }
  return all;
}

PeriodicRefresh periodic_refresh_due(std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::time_point last_all,
                                     std::chrono::steady_clock::time_point last_current,
                                     int all_minutes,
                                     int active_minutes) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto elapsed = [now](std::chrono::steady_clock::time_point since) {
    // Whole seconds, truncated: 299.9 s counts as 299.
    return duration_cast<seconds>(now - since).count();
  };
  // The product is taken in long long so that large minute counts do not overflow int. The
  // all-accounts pass wins when both are due: with 30 and 5 minutes and 1800 s since both, it
  // returns all_accounts.
  if (elapsed(last_all) >= static_cast<long long>(all_minutes) * 60)
    return PeriodicRefresh::all_accounts;
  if (elapsed(last_current) >= static_cast<long long>(active_minutes) * 60)
    return PeriodicRefresh::current_account;
  return PeriodicRefresh::none;
}

}  // namespace varnel
