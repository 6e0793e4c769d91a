// Splitting a byte stream into lines, with a cap on how long a line may grow: what a peer sends
// without a line break must not grow our memory without limit. The one splitter of the program:
// the relay's readers, the app-server client's and the local sockets all take their lines here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace varnel {

enum class LineTake { line, need_more, too_long };

// Bytes received and not yet taken as lines.
class LineBuffer {
 public:
  LineBuffer() = default;
  // A buffer moved from is left empty.
  LineBuffer(LineBuffer&& other) noexcept { *this = std::move(other); }
  LineBuffer& operator=(LineBuffer&& other) noexcept {
    bytes_ = std::exchange(other.bytes_, {});
    from_ = std::exchange(other.from_, 0);
    searched_ = std::exchange(other.searched_, 0);
    return *this;
  }
  void clear() { *this = LineBuffer(); }

  void append(std::string_view bytes) { bytes_.append(bytes); }
  // Bytes held after the last line taken.
  std::size_t held() const { return bytes_.size() - from_; }
  std::string_view rest() const { return std::string_view(bytes_).substr(from_); }

  // The next complete line, without its "\n", into `line`. need_more when no line is complete
  // (what was taken is dropped then); too_long when the next line has more than `max_line` bytes,
  // complete or not.
  LineTake take(std::size_t max_line, std::string& line) {
    const auto newline = bytes_.find('\n', searched_);
    if (newline == std::string::npos) {
      bytes_.erase(0, from_);
      from_ = 0;
      searched_ = bytes_.size();
      return bytes_.size() > max_line ? LineTake::too_long : LineTake::need_more;
    }
    if (newline - from_ > max_line)
      return LineTake::too_long;
    // A large line at the start is handed over whole rather than copied; the few bytes after it
    // stay.
    if (from_ == 0 && newline >= kHandOver) {
      std::string after = bytes_.substr(newline + 1);
      line = std::exchange(bytes_, std::move(after));
      line.resize(newline);
      from_ = searched_ = 0;
      return LineTake::line;
    }
    line.assign(bytes_, from_, newline - from_);
    from_ = searched_ = newline + 1;
    return LineTake::line;
  }

 private:
  static constexpr std::size_t kHandOver = 64 << 10;
  std::string bytes_;
  std::size_t from_ = 0;      // where the next line starts
  std::size_t searched_ = 0;  // no "\n" lies between from_ and this
};

enum class LinesEnd { stream_ended, stopped, too_long };

// Reads with `read(buffer, size)` (a Result of the count read; an error or 0 ends the stream)
// and hands each complete line, without its "\n", to `on_line`, which returns false to stop.
// A line longer than `max_line` bytes ends the reading before it is complete. At the end of the
// stream, `rest` (when given) receives what followed the last line.
template <class Read, class OnLine>
LinesEnd read_lines(Read read, OnLine on_line, std::size_t max_line, std::string* rest = nullptr) {
  LineBuffer pending;
  char buffer[8 << 10];
  for (;;) {
    auto got = read(buffer, sizeof buffer);
    if (!got || *got == 0) {
      if (rest)
        rest->assign(pending.rest());
      return LinesEnd::stream_ended;
    }
    const std::string_view chunk(buffer, *got);
    // Checked before appending: growing the buffer past the cap could double its allocation.
    if (pending.held() + chunk.size() > max_line && chunk.find('\n') == std::string_view::npos)
      return LinesEnd::too_long;
    pending.append(chunk);
    for (;;) {
      std::string line;
      const auto took = pending.take(max_line, line);
      if (took == LineTake::too_long)
        return LinesEnd::too_long;
      if (took == LineTake::need_more)
        break;
      if (!on_line(std::move(line)))
        return LinesEnd::stopped;
    }
  }
}

}  // namespace varnel
