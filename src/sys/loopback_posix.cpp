/*
 * POSIX sockets behind the Socket and Listener interface, all created or accepted with
 * SOCK_CLOEXEC and using 127.0.0.1. Read and write limits are the kernel options SO_RCVTIMEO and
 * SO_SNDTIMEO. When one runs out the call fails with EAGAIN, which is mapped to kSocketTimedOut.
 * connect_loopback makes the socket non-blocking only for the connect, waits with poll until the
 * deadline, and restores blocking mode before returning the socket. The send, receive, accept and
 * poll loops retry interrupted calls (EINTR).
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sys/error.h"
#include "sys/loopback.h"

namespace varnel::sys {
namespace {

// Port 0 asks the system to pick a free port at bind time.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Result<Socket> new_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return last_os_error();
  return Socket(fd);
}

Status set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0)
    return last_os_error();
  if (::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0)
    return last_os_error();
  return {};
}

// Example: 1500 ms becomes 1 s and 500000 µs.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

}  // namespace

// Also drops any buffered bytes, so a closed socket returns no stale lines. Calling it again does
// nothing more.
void Socket::close() noexcept {
  if (native_ != -1)
    ::close(static_cast<int>(native_));
  native_ = -1;
  pending_.clear();
}

Status Socket::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  const timeval w = to_timeval(write);
  if (auto s = set_read_timeout(read); !s)
    return s;
  if (::setsockopt(static_cast<int>(native_), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0)
    return last_os_error();
  return {};
}

Status Socket::set_read_timeout(std::chrono::milliseconds read) {
  const timeval r = to_timeval(read);
  if (::setsockopt(static_cast<int>(native_), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0)
    return last_os_error();
  return {};
}

Status Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away is an error to report, not a SIGPIPE.
    const ssize_t n = ::send(static_cast<int>(native_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Error(kSocketTimedOut);
      return last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> Socket::receive(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(native_), buffer, size, 0);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return Error(kSocketTimedOut);
    return last_os_error();
  }
}

Result<Socket> Listener::accept() {
  for (;;) {
    // ECONNABORTED means a peer reset before it was accepted, so the loop waits for the next peer.
    const int fd = ::accept4(static_cast<int>(socket_.native()), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
      return Socket(fd);
    if (errno == EINTR || errno == ECONNABORTED)
      continue;
    return last_os_error();
  }
}

Result<Listener> listen_loopback(int backlog) {
  auto socket = new_socket();
  if (!socket)
    return std::move(socket).error();
  const int fd = static_cast<int>(socket->native());
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    return last_os_error();
  }
  socklen_t length = sizeof address;
  // Reads back the port the system assigned to the port-0 bind.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return last_os_error();
  return Listener(std::move(*socket), ntohs(address.sin_port));
}

Result<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto socket = new_socket();
  if (!socket)
    return std::move(socket).error();
  const int fd = static_cast<int>(socket->native());
  if (auto status = set_blocking(fd, false); !status)
    return std::move(status).error();
  const sockaddr_in address = loopback(port);
  // A non-blocking connect to loopback can finish at once and return 0, which skips the wait.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS)
      return last_os_error();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // duration_cast truncates, so less than 1 ms left counts as timed out. A timeout of zero or
      // less times out before any poll.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return Error(kSocketTimedOut);
      pollfd entry{fd, POLLOUT, 0};
      // When poll returns 0, the loop goes back to the deadline check. After EINTR it recomputes
      // the time left and waits again.
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready > 0)
        break;
      if (ready < 0 && errno != EINTR)
        return last_os_error();
    }
    int code = 0;
    socklen_t length = sizeof code;
    // Being writable only means the connect finished, not that it succeeded. SO_ERROR holds the
    // outcome, for example ECONNREFUSED when nothing listens on the port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &length) != 0)
      return last_os_error();
    if (code != 0)
      return os_error(static_cast<unsigned long>(code));
  }
  if (auto status = set_blocking(fd, true); !status)
    return std::move(status).error();
  return std::move(*socket);
}

}  // namespace varnel::sys
