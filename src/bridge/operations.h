// The bridge's operations in flight (a switch, a refresh, a turn's tokens, Desktop's logout, an
// automatic choice): coroutines that run until they wait for an event, resumed only by the loop
// that owns them when that event comes, when their time is up, or when the bridge ends.
#pragma once

#include <chrono>
#include <coroutine>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "bridge/bridge_event.h"

namespace varnel {

class Operations {
 public:
  using Clock = std::chrono::steady_clock;
  enum class For { reply, refreshed, figures };

  struct Waiter {
    For what = For::reply;
    std::string key;  // the request's id, or the account being refreshed
    Clock::time_point deadline = Clock::time_point::max();
    Error timed_out;  // the outcome when the deadline passes
    Error ended;      // the outcome when the bridge ends first
    std::coroutine_handle<> handle;
    std::optional<Result<BridgeEvent>> outcome;
  };

  // Awaited by an operation: the event it waits for, or why it did not come.
  class Wait {
   public:
    Wait(Operations& owner, Waiter waiter) : owner_(owner), waiter_(std::move(waiter)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> handle);
    Result<BridgeEvent> await_resume() { return std::move(*waiter_.outcome); }

   private:
    Operations& owner_;
    Waiter waiter_;
  };

  // Runs `operation` until its first wait (or its end).
  void start(Task<Status> operation);
  // An operation's wait for one event (the answer with id `key`, the refresh of account `key`,
  // figures), and what it gets instead when the deadline passes or the bridge ends first.
  Wait wait_for(For what,
                std::string key,
                Clock::time_point deadline,
                Error timed_out,
                Error ended);

  // Resumes the operation waiting for `event`; false when none does.
  bool wake(BridgeEvent& event);
  InFlight in_flight() const;
  // The earliest deadline that counts now, and the waits past theirs, which fail. The answer to
  // the bridge's own request is not timed while a refresh runs: it is held back until the refresh
  // is done, whenever it came.
  std::optional<Clock::time_point> next_deadline() const;
  void expire(Clock::time_point now);
  // Every wait fails, and waits begun from now on fail at once, so that every operation runs to
  // its end.
  void end();
  // The first failure of an ended operation (a peer that could no longer be written), once.
  std::optional<Error> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  void resume(Waiter& waiter, Result<BridgeEvent> outcome);
  void reap();
  bool timed(const Waiter& waiter) const;

  std::list<Task<Status>> running_;
  std::vector<Waiter*> waiters_;
  std::optional<Error> failure_;
  bool ended_ = false;
};

}  // namespace varnel
