/*
 * Converts Unix seconds to Windows FILETIME ticks within the int64 range, and reads the wall clock
 * as unsigned Unix seconds.
 */
#include <chrono>
#include <limits>

#include "sys/calendar.h"

namespace varnel::sys {

std::optional<std::int64_t> filetime_ticks(std::int64_t unix_seconds) {
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kEpochOffset = 116'444'736'000'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The smallest representable second is the one that lands on tick 0.
  if (unix_seconds < -(kEpochOffset / kTicksPerSecond))
    return std::nullopt;
  // The upper bound works out to 910,692,730,085 seconds, whose ticks plus the offset still stay
  // below the int64 maximum.
  if (unix_seconds > (kMax - kEpochOffset) / kTicksPerSecond)
    return std::nullopt;
  return unix_seconds * kTicksPerSecond + kEpochOffset;
}

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 yields 0 instead of wrapping to a huge unsigned value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace varnel::sys
