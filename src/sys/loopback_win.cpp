// winsock2.h must come before windows.h, or windows.h would bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "sys/error.h"
#include "sys/loopback.h"

namespace varnel::sys {
namespace {

// WinSock is started once for the life of the process; function-local statics are initialised
// exactly once even when several threads get here first.
Status start_winsock() {
  // The result is kept, including a failure, so a failed start is reported again on every later
  // call without a retry.
  static const int code = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (code != 0)
    return os_error(static_cast<unsigned long>(code));
  return {};
}

// Socket calls report errors through WSAGetLastError rather than GetLastError, hence this separate
// helper.
Error last_socket_error() {
  return os_error(static_cast<unsigned long>(WSAGetLastError()));
}

SOCKET as_socket(std::intptr_t native) {
  return static_cast<SOCKET>(native);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Result<Socket> new_socket() {
  if (auto started = start_winsock(); !started)
    return std::move(started).error();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return last_socket_error();
  return Socket(static_cast<std::intptr_t>(s));
}

Status set_blocking(SOCKET s, bool blocking) {
  // FIONBIO takes a nonzero value to turn non-blocking mode on, which is the opposite sense of
  // `blocking`.
  u_long non_blocking = blocking ? 0 : 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0)
    return last_socket_error();
  return {};
}

DWORD timeout_ms(std::chrono::milliseconds ms) {
  // A negative value becomes 0, which the option reads as no limit. The upper end is held below
  // MAXDWORD.
  return static_cast<DWORD>(std::clamp<long long>(ms.count(), 0, MAXDWORD - 1));
}

}  // namespace

void Socket::close() noexcept {
  if (native_ != -1)
    closesocket(as_socket(native_));
  native_ = -1;
  pending_.clear();
}

Status Socket::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  const DWORD w = timeout_ms(write);
  // The read limit is set first. If that fails, the write limit is left unchanged.
  if (auto s = set_read_timeout(read); !s)
    return s;
  if (setsockopt(as_socket(native_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&w),
                 sizeof w) != 0) {
    return last_socket_error();
  }
  return {};
}

Status Socket::set_read_timeout(std::chrono::milliseconds read) {
  const DWORD r = timeout_ms(read);
  if (setsockopt(as_socket(native_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r),
                 sizeof r) != 0) {
    return last_socket_error();
  }
  return {};
}

Status Socket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send takes an int length, so inputs larger than INT_MAX are sent in pieces.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int n = send(as_socket(native_), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      // A send that runs out of time fails with WSAETIMEDOUT, which maps to kSocketTimedOut.
      if (WSAGetLastError() == WSAETIMEDOUT)
        return Error(kSocketTimedOut);
      return last_socket_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> Socket::receive(char* buffer, std::size_t size) {
  // One recv with no retry loop. A time-out shows up as WSAETIMEDOUT.
  const int n =
      recv(as_socket(native_), buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAETIMEDOUT)
      return Error(kSocketTimedOut);
    return last_socket_error();
  }
  return static_cast<std::size_t>(n);
}

Result<Socket> Listener::accept() {
  for (;;) {
    const SOCKET s = ::accept(as_socket(socket_.native()), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      if (WSAGetLastError() == WSAECONNRESET)
        continue;  // the peer gave up before we got to it
      return last_socket_error();
    }
    Socket accepted(static_cast<std::intptr_t>(s));
    // An accepted socket need not inherit WSA_FLAG_NO_HANDLE_INHERIT from the listener.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return accepted;
  }
}

Result<Listener> listen_loopback(int backlog) {
  auto socket = new_socket();
  if (!socket)
    return std::move(socket).error();
  const SOCKET s = as_socket(socket->native());
  sockaddr_in address = loopback(0);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, backlog) != 0) {
    return last_socket_error();
  }
  // On Windows getsockname takes an int length rather than socklen_t.
  int length = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return last_socket_error();
  return Listener(std::move(*socket), ntohs(address.sin_port));
}

Result<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto socket = new_socket();
  if (!socket)
    return std::move(socket).error();
  const SOCKET s = as_socket(socket->native());
  if (auto status = set_blocking(s, false); !status)
    return std::move(status).error();
  const sockaddr_in address = loopback(port);
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK)
      return last_socket_error();
    // A refused connection shows up in the exception set, a finished one in the write set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // A negative timeout is treated as zero, so select only checks the current state and returns
    // at once.
    const auto ms = std::max<long long>(timeout.count(), 0);
    timeval limit{};
    // Example: 2500 ms becomes 2 s and 500000 µs.
    limit.tv_sec = static_cast<long>(ms / 1000);
    limit.tv_usec = static_cast<long>(ms % 1000 * 1000);
    // Windows ignores the first argument of select.
    const int ready = select(0, nullptr, &writable, &failed, &limit);
    if (ready == SOCKET_ERROR)
      return last_socket_error();
    if (ready == 0)
      return Error(kSocketTimedOut);
    if (FD_ISSET(s, &failed)) {
      int code = 0;
      int length = sizeof code;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) != 0)
        return last_socket_error();
      // If the socket is in the failed set but SO_ERROR reads 0, the failure is reported as
      // WSAECONNREFUSED.
      return os_error(static_cast<unsigned long>(code != 0 ? code : WSAECONNREFUSED));
    }
  }
  // Blocking mode is restored before the socket is handed over, as the header promises.
  if (auto status = set_blocking(s, true); !status)
    return std::move(status).error();
  return std::move(*socket);
}

}  // namespace varnel::sys
