#include <time.h>

#include "sys/calendar.h"

namespace varnel::sys {

std::optional<LocalTime> local_time(std::int64_t unix_seconds) {
  // Same range as the Windows build: whatever a FILETIME can hold.
  if (!filetime_ticks(unix_seconds))
    return std::nullopt;
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (!localtime_r(&t, &tm))
    return std::nullopt;
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

}  // namespace varnel::sys
