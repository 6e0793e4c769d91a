/*
 * Runs bridge operations as coroutine tasks and parks each one that waits for a backend reply, an
 * account refresh or new figures. A parked waiter resumes on a matching event, at its deadline, or
 * when end() is called. Every resume goes through resume, which then reaps finished tasks and
 * keeps the first failure.
 */
#include "bridge/operations.h"

#include <algorithm>

namespace varnel {

// After end(), a new wait never suspends: it completes at once with its ended error.
bool Operations::Wait::await_ready() {
  if (owner_.ended_)
    waiter_.outcome = waiter_.ended;
  return waiter_.outcome.has_value();
}

void Operations::Wait::await_suspend(std::coroutine_handle<> handle) {
  waiter_.handle = handle;
  owner_.waiters_.push_back(&waiter_);
}

// Reaped right after starting, so a task that finishes without suspending is collected at once.
void Operations::start(Task<Status> operation) {
  running_.push_back(std::move(operation));
  running_.back().start();
  reap();
}

Operations::Wait Operations::wait_for(For what,
                                      std::string key,
                                      Clock::time_point deadline,
                                      Error timed_out,
                                      Error ended) {
  return Wait(*this, Waiter{what,
                            std::move(key),
                            deadline,
                            std::move(timed_out),
                            std::move(ended),
                            {},
                            std::nullopt});
}

// Only the first matching waiter, in the order the waits were made, gets the event, which is moved
// into it; false means nobody took it.
bool Operations::wake(BridgeEvent& event) {
  for (Waiter* waiter : waiters_) {
    const bool wakes = [&] {
      switch (waiter->what) {
        case For::reply:
          return event.kind == BridgeEvent::Kind::backend && event.head.id == waiter->key;
        case For::refreshed:
          return event.kind == BridgeEvent::Kind::refreshed && event.account == waiter->key;
        case For::figures:
          return event.kind == BridgeEvent::Kind::figures;
      }
      return false;
    }();
    if (wakes) {
      resume(*waiter, std::move(event));
      return true;
    }
  }
  return false;
}

InFlight Operations::in_flight() const {
  InFlight in_flight;
  for (const Waiter* waiter : waiters_) {
    in_flight.reply |= waiter->what == For::reply;
    in_flight.refresh |= waiter->what == For::refreshed;
  }
  return in_flight;
}

// A reply waiter's deadline is ignored while any refresh wait is pending; every other waiter is
// timed.
bool Operations::timed(const Waiter& waiter) const {
  return !(waiter.what == For::reply && in_flight().refresh);
}

// time_point::max() marks a waiter with no deadline and is skipped; timed deadlines now+5s and
// now+2s give now+2s.
std::optional<Operations::Clock::time_point> Operations::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const Waiter* waiter : waiters_) {
    if (timed(*waiter) && waiter->deadline != Clock::time_point::max())
      next = std::min(next.value_or(waiter->deadline), waiter->deadline);
  }
  return next;
}

void Operations::expire(Clock::time_point now) {
  // Searches afresh after each resume, because a resumed coroutine can add or remove waiters and
  // invalidate iterators.
  for (;;) {
    const auto late = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter* waiter) {
      return waiter->deadline <= now && timed(*waiter);
    });
    if (late == waiters_.end())
      return;
    Waiter& waiter = **late;
    resume(waiter, waiter.timed_out);
  }
}

void Operations::end() {
  ended_ = true;
  while (!waiters_.empty()) {
    Waiter& waiter = *waiters_.front();
    resume(waiter, waiter.ended);
  }
}

void Operations::resume(Waiter& waiter, Result<BridgeEvent> outcome) {
  // Removed before resuming, so the coroutine can wait again at once without being found twice.
  std::erase(waiters_, &waiter);
  waiter.outcome = std::move(outcome);
  waiter.handle.resume();
  reap();
}

void Operations::reap() {
  for (auto operation = running_.begin(); operation != running_.end();) {
    if (!operation->done()) {
      ++operation;
      continue;
    }
    // Only the first failing task's error is kept in failure_; later failures are dropped.
    if (auto status = operation->take(); !status && !failure_)
      failure_ = std::move(status).error();
    operation = running_.erase(operation);
  }
}

}  // namespace varnel
