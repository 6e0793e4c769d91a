// Sessions and the control channel between a running bridge and the rest of Varnel: the session
// record a bridge announces itself with, the connection lock, the one-line requests and replies
// of the loopback control channel with the bridge's server for them, the switcher's queries of
// running bridges, and the connect flow that gets Codex Desktop talking to a bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store.h"
#include "sys/lock.h"
#include "sys/loopback.h"
#include "usage.h"

namespace varnel {

inline constexpr std::size_t kMaxControlLine = 64u << 10;

// "Local\VarnelConnection-" and 16 hex digits of a hash of the lower-cased Codex home, so that two
// spellings of one folder that differ only in letter case share the lock.
std::string connection_lock_name(const std::filesystem::path& codex_home);

struct SessionRecord {
  std::uint32_t version = 1;
  std::uint32_t proxy_pid = 0;
  std::string home;
  std::uint16_t port = 0;
  std::string capability;
  bool operator==(const SessionRecord&) const = default;
};

std::string serialize_session(const SessionRecord& record);
// None unless all five fields are there with their types.
std::optional<SessionRecord> parse_session(std::string_view bytes);

struct ControlRequest {
  std::string method;
  std::optional<std::string> account;
};

// The request line, "\n" included.
std::string control_request_line(std::string_view capability,
                                 std::string_view method,
                                 const std::optional<std::string>& account);
// The bridge's side: none for anything that is not a well-formed request carrying exactly our
// capability; such a request gets no reply at all.
std::optional<ControlRequest> parse_control_request(std::string_view line,
                                                    std::string_view capability);

std::string control_reply_ok(const Json& result);
std::string control_reply_error(std::string_view text);
// The switcher's side: the result, or the bridge's error text.
Result<Json> parse_control_reply(std::string_view line);

// Compares in time that depends only on the lengths, so that timing tells nothing of the secret.
bool same_secret(std::string_view given, std::string_view expected);

inline constexpr char kSeamlessReady[] = "无感连接已就绪，选择账号即可换号";

// Held until destroyed. On Windows a named mutex: release it on the thread that took it.
Result<sys::NamedLock> acquire_connection_lock(const std::filesystem::path& codex_home);

// ---- Bridge side

// 32 bytes from the system's generator, base64url without padding: 43 characters.
Result<std::string> make_capability();

std::filesystem::path sessions_dir(const std::filesystem::path& data_home);

// The bridge's announcement, `<data home>/bridge/sessions/<proxy_pid>.json`, private to the user
// and removed again when this object goes away.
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

// ---- Switcher side

// The live sessions for this Codex home. Files of bridges that are gone are deleted on the way.
Result<std::vector<SessionRecord>> list_sessions(const DataPaths& paths);

// One request and its reply: the result, the bridge's error text, "无感后台拒绝请求", or
// kDisconnected for anything that went wrong on the way.
Result<Json> control_request(const SessionRecord& session,
                             std::string_view method,
                             const std::optional<std::string>& account);

inline constexpr char kDisconnected[] = "无感后台连接已断开；账号未被自动切换";
// The request went out but no reply came back in time: the bridge may have acted on it, and only
// its status can tell.
inline constexpr char kNoReply[] = "无感后台没有及时回复";
// The same request, telling kNoReply apart from kDisconnected (nothing reached the bridge).
Result<Json> send_control_request(const SessionRecord& session,
                                  std::string_view method,
                                  const std::optional<std::string>& account);

struct SessionStatus {
  SessionRecord session;
  Json status;
};

// Ready with protocol 1: a bridge that can take a switch.
bool is_usable_status(const Json& status);

// Those whose "status" request succeeds.
Result<std::vector<SessionStatus>> responding_sessions(const DataPaths& paths);
// Those whose status says ready.
Result<std::vector<SessionStatus>> ready_sessions(const DataPaths& paths);
// One or none; two or more is an error, as a switch could not tell which Desktop it talks to.
Result<std::size_t> usable_backend_count(const DataPaths& paths);

// ---- Connect flow

// What the connect flow does outside this module, so that it can run against doubles.
struct ConnectSteps {
  std::function<Result<std::vector<SessionRecord>>(const DataPaths&)> list_sessions;
  std::function<Result<Json>(const SessionRecord&)> query_status;
  // Takes the data home; gives the bridge executable's path.
  std::function<Result<std::filesystem::path>(const std::filesystem::path&)> install_bridge;
  // Codex Desktop's executable.
  std::function<Result<std::filesystem::path>()> locate_desktop;
  std::function<bool(const std::filesystem::path& exe)> desktop_running;
  std::function<Status(const std::filesystem::path& exe, const TextWriter& out)> close_desktop;
  std::function<Status(const std::filesystem::path& exe,
                       const std::filesystem::path& cli_path,
                       const std::filesystem::path& codex_home)>
      relaunch_desktop;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Optional: true once the program is on its way out. The flow then stops where it has changed
  // nothing yet, but a Desktop it has closed is always opened again first.
  std::function<bool()> stopping;
};

inline constexpr char kConnectStopped[] = "程序正在退出，已停止连接；账号未改动";

// Makes sure exactly one usable bridge serves this Codex home, installing the bridge and
// restarting Codex Desktop when none does. Holds the connection lock throughout. Prints progress
// lines on `out`; nothing on success.
Status connect_seamless(const DataPaths& paths, const ConnectSteps& steps, const TextWriter& out);
// The same with the real steps.
ConnectSteps real_connect_steps();
Status connect_seamless(const DataPaths& paths, const TextWriter& out);

// The window's look without touching anything: kSeamlessReady when exactly one usable bridge
// runs.
Result<std::string> check_seamless_ready(const DataPaths& paths);

}  // namespace varnel
