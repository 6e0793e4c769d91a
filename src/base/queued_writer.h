// A writer with a thread of its own and a bounded queue: a peer that stops reading cannot stall
// whoever writes to it, and what it has not taken cannot grow without limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace varnel {

class QueuedWriter {
 public:
  using Write = std::function<Status(std::string_view bytes)>;

  // `write` runs on the writer's thread, one queued piece at a time.
  QueuedWriter(Write write, std::size_t max_waiting) : shared_(std::make_shared<Shared>()) {
    shared_->max_waiting = max_waiting;
    // The thread shares only `shared_`, so it may outlive this object (see finish()).
    std::thread([shared = shared_, write = std::move(write)] { run(*shared, write); }).detach();
  }
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;
  ~QueuedWriter() { finish(std::chrono::milliseconds(0)); }

  // Queues `bytes`. Fails once a write has failed, and when the peer has left more than
  // `max_waiting` bytes waiting behind the piece being written.
  Status write(std::string bytes) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failed)
      return *shared_->failed;
    if (shared_->waiting + bytes.size() > shared_->max_waiting)
      return Error("对方长时间没有读取");
    shared_->waiting += bytes.size();
    shared_->queue.push_back(std::move(bytes));
    shared_->changed.notify_all();
    return {};
  }

  // Whether a write has failed (the peer has gone), as opposed to a peer that is slow to read.
  bool peer_gone() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failed.has_value();
  }

  // Waits until everything queued has been written, at most `limit`; then the thread ends on its
  // own once it can (a write blocked for ever ends with the process).
  void finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, limit, [&] {
      return (shared_->queue.empty() && !shared_->writing) || shared_->failed;
    });
    shared_->closing = true;
    shared_->changed.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::size_t waiting = 0;
    std::size_t max_waiting = 0;
    bool writing = false;
    bool closing = false;
    std::optional<Error> failed;
  };

  static void run(Shared& shared, const Write& write) {
    std::unique_lock lock(shared.mutex);
    for (;;) {
      shared.changed.wait(lock, [&] { return !shared.queue.empty() || shared.closing; });
      if (shared.queue.empty())
        return;
      std::string bytes = std::move(shared.queue.front());
      shared.queue.pop_front();
      shared.waiting -= bytes.size();
      shared.writing = true;
      lock.unlock();
      auto written = write(bytes);
      lock.lock();
      shared.writing = false;
      if (!written) {
        shared.failed = std::move(written).error();
        shared.queue.clear();
        shared.waiting = 0;
      }
      shared.changed.notify_all();
      if (shared.failed)
        return;
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace varnel
