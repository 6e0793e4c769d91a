// The Codex app-server child (`codex app-server --stdio`) and its line-delimited JSON-RPC
// channel. One client owns one child; nothing is shared between clients but the start lock.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_rpc.h"

namespace varnel {

// The start of the error when the child's output ends before its answer; the stderr suffix
// follows.
inline constexpr char kAppServerExited[] = "app-server 提前退出";
// The context of a failed write to the child's input.
inline constexpr char kAppServerWriteFailed[] = "写入 app-server 失败";

// The client's end of a server's channel: the server's input, the lines of its output, and the
// last lines of its error stream. A child process in the program (AppServerClient::start); lines
// in memory in tests.
class AppServerLink {
 public:
  // Ends the link. A child's: its input is closed and it is given time to end by itself (see
  // ~AppServerClient).
  virtual ~AppServerLink() = default;
  // One message and its "\n".
  virtual Status write(std::string_view bytes) = 0;
  // The next line of the server's output; closed once the output has ended (and what the server
  // wrote to its error stream has been read).
  virtual Receive next_line(std::chrono::steady_clock::time_point deadline, std::string& line) = 0;
  // What the server last wrote to its error stream, oldest first, a line each.
  virtual std::vector<std::string> stderr_lines() const = 0;
};

class AppServerClient {
 public:
  static constexpr std::size_t kMaxPending = 32;
  static constexpr std::size_t kStderrLines = 40;
  static constexpr std::chrono::milliseconds kRequestLimit{20'000};

  // Starts `exe [-c override]... app-server --stdio` with CODEX_HOME set to `codex_home`.
  static Result<AppServerClient> start(const std::filesystem::path& exe,
                                       const std::filesystem::path& codex_home,
                                       const std::vector<std::string>& overrides);
  // The same, under a process-wide lock that spaces starts at least 50 ms apart, so that many
  // usage queries at once do not start their children in one burst.
  static Result<AppServerClient> start_serialised(const std::filesystem::path& exe,
                                                  const std::filesystem::path& codex_home,
                                                  const std::vector<std::string>& overrides);

  // A client over `link`, whose requests wait `request_limit` at most.
  explicit AppServerClient(std::unique_ptr<AppServerLink> link,
                           std::chrono::milliseconds request_limit = kRequestLimit);
  AppServerClient(AppServerClient&&) noexcept;
  AppServerClient& operator=(AppServerClient&&) noexcept;
  // Closes the child's input and waits for it to end by itself, which a child in the middle of a
  // refresh does only once it has written the new tokens; one that takes longer than 45 s is
  // terminated. Blocks meanwhile, so that a caller holding the login's lock keeps it until then.
  ~AppServerClient();

  // The handshake: `initialize` with our client information, then `initialized`.
  Status initialize();
  // Sends one request and waits for its response (kRequestLimit at most). Notifications that arrive
  // meanwhile are kept in pending(); everything else not meant for us is dropped. A request that
  // times out may still be running in the child: only the client's end waits for it.
  Result<Json> request(std::string_view method, Json params);
  Status send(const OrderedJson& message);

  // Server notifications seen while waiting, oldest first, at most kMaxPending.
  std::deque<Json>& pending();
  void keep_notification(Json message);
  // The next raw line from the server's standard output, for callers that wait for a
  // notification themselves.
  Receive next_line(std::chrono::steady_clock::time_point deadline, std::string& line);
  // "" or "：" and the last lines the server wrote to standard error.
  std::string stderr_suffix() const;

 private:
  std::unique_ptr<AppServerLink> link_;
  RequestTracker requests_;
  std::deque<Json> pending_;
};

// A private app-server in `codex_home` refreshes the login there, whether or not its access token
// is still good, and rewrites the auth.json there: the new access token. Its child ends before
// this returns, on every way out; a refresh answered after the request's time-out still reaches
// the file, although this reports the time-out.
Result<std::string> force_refresh(const std::filesystem::path& exe,
                                  const std::filesystem::path& codex_home);

}  // namespace varnel
