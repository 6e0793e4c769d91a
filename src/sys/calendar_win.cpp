/*
 * Converts Unix seconds to local calendar fields on Windows: filetime_ticks checks the range, the
 * ticks are split into a FILETIME, shifted to local time and broken into fields.
 */
#include <windows.h>

#include "sys/calendar.h"

namespace varnel::sys {

std::optional<LocalTime> local_time(std::int64_t unix_seconds) {
  const auto ticks = filetime_ticks(unix_seconds);
  if (!ticks)
    return std::nullopt;
  FILETIME utc;
  // The ticks are never negative here, so the unsigned cast keeps the value when it is split into
  // two 32-bit halves.
  utc.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(*ticks) & 0xFFFFFFFFu);
  utc.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(*ticks) >> 32);
  FILETIME local;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) {
    return std::nullopt;
  }
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute};
}

}  // namespace varnel::sys
