// Channel<T>: the one way our threads hand work to each other. Unbounded, any number of senders,
// one receiver; closing it lets the receiver drain what is left and then see the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace varnel {

enum class Receive { value, timeout, closed };

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // Dropped silently after close: a sender that outlives its receiver is not an error.
  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Waits for the next item until `deadline`. Items sent before close are still delivered.
  Receive receive_until(Clock::time_point deadline, T& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [this] { return !items_.empty() || closed_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Receive::value;
    }
    return closed_ ? Receive::closed : Receive::timeout;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace varnel
