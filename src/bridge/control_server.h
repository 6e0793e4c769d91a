// The bridge's end of the control channel: its capability, the session file that announces it,
// and the loopback server that takes the switcher's requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "bridge/control_protocol.h"
#include "sys/loopback.h"

namespace varnel {

// 32 bytes from the system's generator, base64url without padding: 43 characters.
Result<std::string> make_capability();

// The bridge's session file in sessions_dir(), private to the user and removed again when this
// object goes away.
class SessionFile {
 public:
  static Result<SessionFile> create(const std::filesystem::path& data_home,
                                    const SessionRecord& record);
  SessionFile(SessionFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SessionFile& operator=(SessionFile&& other) noexcept;
  SessionFile(const SessionFile&) = delete;
  SessionFile& operator=(const SessionFile&) = delete;
  ~SessionFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  void remove() noexcept;

 private:
  explicit SessionFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The one answer a control request gets. Move-only; the connection closes when the reply is sent
// or, unsent, when it is dropped, which the switcher sees as a lost connection.
class ControlReply {
 public:
  explicit ControlReply(sys::Socket socket) : socket_(std::move(socket)) {}
  ControlReply(ControlReply&&) noexcept = default;
  ControlReply& operator=(ControlReply&&) noexcept = default;

  // Writes `line` (control_reply_ok or control_reply_error output, "\n" included) and closes.
  // Only the first call writes anything.
  Status send(std::string_view line);

 private:
  sys::Socket socket_;
};

// Receives a checked request on a connection thread; the reply may travel on to another thread
// and be sent much later.
using ControlHandler = std::function<void(ControlRequest, ControlReply)>;

// Connections whose request line is still being read, each on a thread of its own for at most
// 2 s; past this, new connections are closed unread.
inline constexpr std::size_t kMaxControlReaders = 64;

// The bridge's listener on 127.0.0.1 with its accept thread and one short-lived thread per
// connection. A connection is read once, for one line; one that sends anything but a request
// with our capability is closed without a word. Destroying the server stops accepting, waits for
// the connection threads (each ends within its read time-out) and so for the last handler call.
class ControlServer {
 public:
  static Result<std::unique_ptr<ControlServer>> start(std::string capability,
                                                      ControlHandler handler);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();

  std::uint16_t port() const { return listener_.port(); }

 private:
  struct Reader {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  ControlServer(sys::Listener listener, std::string capability, ControlHandler handler)
      : listener_(std::move(listener)),
        capability_(std::move(capability)),
        handler_(std::move(handler)) {}
  void accept_loop();
  void serve(sys::Socket socket, Reader& reader);
  void join_finished_readers();

  sys::Listener listener_;
  const std::string capability_;
  const ControlHandler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accept_done_{false};
  std::atomic<std::size_t> reading_{0};
  std::thread accept_thread_;
  std::mutex readers_mutex_;
  std::list<Reader> readers_;
};

}  // namespace varnel
