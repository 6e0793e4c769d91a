// Splitting a byte stream into lines, with a cap on how long a line may grow: what a peer sends
// without a line break must not grow our memory without limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel {

enum class LinesEnd { stream_ended, stopped, too_long };

// Reads with `read(buffer, size)` (a Result of the count read; an error or 0 ends the stream)
// and hands each complete line, without its "\n", to `on_line`, which returns false to stop.
// A line longer than `max_line` bytes ends the reading before it is complete.
template <class Read, class OnLine>
LinesEnd read_lines(Read read, OnLine on_line, std::size_t max_line) {
  std::string pending;
  char buffer[8 << 10];
  for (;;) {
    auto got = read(buffer, sizeof buffer);
    if (!got || *got == 0)
      return LinesEnd::stream_ended;
    const std::string_view chunk(buffer, *got);
    // Checked before appending: growing the buffer past the cap could double its allocation.
    if (pending.size() + chunk.size() > max_line && chunk.find('\n') == std::string_view::npos)
      return LinesEnd::too_long;
    std::size_t start = pending.size();
    pending.append(chunk);
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = from) {
      if (nl - from > max_line)
        return LinesEnd::too_long;
      std::string line = pending.substr(from, nl - from);
      from = nl + 1;
      if (!on_line(std::move(line)))
        return LinesEnd::stopped;
    }
    pending.erase(0, from);
    if (pending.size() > max_line)
      return LinesEnd::too_long;
  }
}

}  // namespace varnel
