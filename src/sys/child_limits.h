// What both child-process implementations share: their messages, their limits and how a time-out
// becomes a deadline. Included only by child_win.cpp and child_posix.cpp.
#pragma once

#include <chrono>
#include <cstddef>

namespace varnel::sys::child_detail {

inline constexpr char kSpawnFailed[] = "启动进程失败：{}";
inline constexpr char kTimedOut[] = "进程超时：{}";
inline constexpr char kPipeFailed[] = "与进程通信失败：{}";
inline constexpr char kOutputTooLarge[] = "进程输出过多：{}";

// What run_captured keeps of each output stream before it gives up on the child.
inline constexpr std::size_t kMaxCaptured = 64u << 20;
inline constexpr std::size_t kChunk = 64u << 10;

using Clock = std::chrono::steady_clock;

// Now plus `timeout`, saturating instead of overflowing for "wait for ever" values.
inline Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= std::chrono::milliseconds::zero())
    return now;
  if (timeout >
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace varnel::sys::child_detail
