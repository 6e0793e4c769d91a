// Calendar conversion in the machine's local time zone, and the wall clock. (Not "time.h": that
// name would shadow the system's <sys/time.h> for code that has src/ on its include path.)
#pragma once

#include <cstdint>
#include <optional>

namespace varnel::sys {

struct LocalTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  bool operator==(const LocalTime&) const = default;
};

// 100 ns intervals since 1601-01-01 (a Windows FILETIME); none when that overflows or is negative.
std::optional<std::int64_t> filetime_ticks(std::int64_t unix_seconds);
// None when the value is outside what the platform's calendar can represent.
std::optional<LocalTime> local_time(std::int64_t unix_seconds);
// Seconds since 1970-01-01 UTC; 0 if the clock is before 1970.
std::uint64_t unix_now();

}  // namespace varnel::sys
