// TCP over IPv4 loopback (127.0.0.1) only: the bridge's control channel. Sockets are never
// inherited by child processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/lines.h"

namespace varnel::sys {

// Top-level messages of the errors below, for callers that tell the cases apart.
inline constexpr char kSocketTimedOut[] = "连接超时";
inline constexpr char kLineTooLong[] = "收到的行超过长度上限";
inline constexpr char kSocketClosed[] = "连接已关闭";
inline constexpr char kSocketClosedMidLine[] = "连接在一行中途关闭";

// A connected socket. Move-only; closing twice is harmless.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t native) : native_(native) {}
  Socket(Socket&& other) noexcept
      : native_(std::exchange(other.native_, -1)), pending_(std::move(other.pending_)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool is_open() const { return native_ != -1; }
  // The SOCKET or file descriptor, still owned by this Socket.
  std::intptr_t native() const { return native_; }
  // Limits on each blocking read and write; zero means wait forever. A read or write that runs
  // out fails with kSocketTimedOut. On Windows a socket whose read timed out may have lost data,
  // so treat a time-out as the end of the connection.
  [[nodiscard]] Status set_timeouts(std::chrono::milliseconds read,
                                    std::chrono::milliseconds write);
  [[nodiscard]] Status write_all(std::string_view bytes);
  // The next line without its "\n" (a "\r" before it is kept). Fails with kLineTooLong when more
  // than `max_bytes` arrive before a newline, kSocketTimedOut, kSocketClosed when the peer
  // closed between lines, or kSocketClosedMidLine when it closed inside one.
  [[nodiscard]] Result<std::string> read_line(std::size_t max_bytes);
  // The same, with the whole line due by `deadline` (kSocketTimedOut after it), however the
  // bytes trickle in. Replaces the read limit of set_timeouts.
  [[nodiscard]] Result<std::string> read_line(std::size_t max_bytes,
                                              std::chrono::steady_clock::time_point deadline);
  void close() noexcept;

 private:
  Result<std::string> read_line_by(std::size_t max_bytes,
                                   std::optional<std::chrono::steady_clock::time_point> deadline);
  Status set_read_timeout(std::chrono::milliseconds read);
  // Blocks until some bytes arrive; 0 means the peer closed.
  Result<std::size_t> receive(char* buffer, std::size_t size);

  std::intptr_t native_ = -1;  // SOCKET on Windows, file descriptor on POSIX
  LineBuffer pending_;         // bytes received after the last line returned
};

class Listener {
 public:
  Listener(Socket socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}
  // The port the system assigned.
  std::uint16_t port() const { return port_; }
  // Blocks until a peer connects.
  [[nodiscard]] Result<Socket> accept();
  void close() noexcept { socket_.close(); }

 private:
  Socket socket_;
  std::uint16_t port_;
};

// Listens on 127.0.0.1 at a port the system picks.
[[nodiscard]] Result<Listener> listen_loopback(int backlog);
// Connects to 127.0.0.1:`port`, giving up after `timeout` with kSocketTimedOut. The socket
// returned blocks.
[[nodiscard]] Result<Socket> connect_loopback(std::uint16_t port,
                                              std::chrono::milliseconds timeout);

}  // namespace varnel::sys
