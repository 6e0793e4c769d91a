// The portable part of the socket layer: splitting received bytes into lines.
#include "sys/loopback.h"

namespace varnel::sys {

// Closes any socket this one holds, then takes the other's socket and its buffered bytes. The
// other is left at -1.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Result<std::string> Socket::read_line(std::size_t max_bytes) {
  return read_line_by(max_bytes, std::nullopt);
}

Result<std::string> Socket::read_line(std::size_t max_bytes,
                                      std::chrono::steady_clock::time_point deadline) {
  return read_line_by(max_bytes, deadline);
}

// Shared by both read_line overloads. With no deadline, the read limit set by set_timeouts stays
// in force.
Result<std::string> Socket::read_line_by(
    std::size_t max_bytes,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    std::string line;
    // Buffered bytes are checked before any receive, so a line left over from an earlier read
    // comes back without touching the socket.
    const auto took = pending_.take(max_bytes, line);
    if (took == LineTake::line)
      return line;
    if (took == LineTake::too_long)
      return Error(kLineTooLong);
    if (deadline) {
      // Rounding up turns 0.4 ms left into 1 ms instead of 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // Zero would mean no limit at all.
      if (left <= std::chrono::milliseconds(0))
        return Error(kSocketTimedOut);
      // The read limit is reset on each pass, so every receive waits only for what is left before
      // the deadline.
      if (auto limited = set_read_timeout(left); !limited)
        return std::move(limited).error();
    }
    char buffer[16 * 1024];
    auto got = receive(buffer, sizeof buffer);
    if (!got)
      return std::move(got).error();
    if (*got == 0)
      return Error(pending_.held() == 0 ? kSocketClosed : kSocketClosedMidLine);
    pending_.append(std::string_view(buffer, *got));
  }
}

}  // namespace varnel::sys
