// Mock ChatGPT back end for the real Codex CLI: POSIX sockets on 127.0.0.1, one serving thread.
#include "contract/mock_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "sys/child.h"
#include "sys/env.h"
#include "sys/fs.h"

namespace varnel::test {

namespace {

using Clock = std::chrono::steady_clock;

// What a client may send us: enough for any request the CLI makes, small enough that a runaway
// client cannot exhaust memory.
constexpr std::size_t kMaxHead = 64 * 1024;
// A request whose Content-Length exceeds this is dropped without any answer, just like a head that
// never ends within kMaxHead.
constexpr std::size_t kMaxBody = 1024 * 1024;
// A connection that stalls longer than this is dropped, so a stuck client cannot block the rest.
constexpr auto kConnectionLimit = std::chrono::seconds(5);

// Gives the phrase for the response's status line. A status not listed still gets a well-formed
// line, with the phrase "Unknown".
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// The CLI children that tests start meanwhile must not inherit our sockets and pipes.
void keep_from_children(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int loopback_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  keep_from_children(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Skips the request line by starting at the first CRLF and walks the header lines. It returns the
// trimmed value of the first line whose name matches case-insensitively, or an empty string. The
// last line has no CRLF because the head excludes the terminator, so `end` is npos, substr takes
// the rest, and the loop ends. For example, "GET / HTTP/1.1\r\nauthorization:  Bearer t" yields
// "Bearer t".
std::string header_value(std::string_view head, std::string_view name) {
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), name))
      return std::string(trim(line.substr(colon + 1)));
    start = end;
  }
  return {};
}

}  // namespace

// Shared by the test thread and the serving thread, which holds a raw pointer to it. The fields
// above the mutex are set before the thread starts and never change afterwards. The maps and
// `seen` below are touched only under the mutex.
struct MockBackend::State {
  int listener = -1;
  int port = 0;
  int wake[2] = {-1, -1};  // written to once, to stop the thread
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, MockAnswer> answers;
  std::map<std::string, Handler> handlers;
  std::map<std::string, int> counts;
  std::vector<SeenRequest> seen;

  // Also runs when the constructor gives up half way.
  ~State() {
    for (const int fd : {listener, wake[0], wake[1]}) {
      if (fd >= 0)
        ::close(fd);
    }
  }

  // Connections are accepted and served one at a time on this thread, so a slow or delayed answer
  // holds every other client back until it is sent. A failed poll is simply retried. Any event on
  // the wake pipe ends the loop, even when a connection is waiting.
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0)
        continue;
      if (fds[1].revents)
        return;
      if (fds[0].revents & POLLIN) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection >= 0) {
          keep_from_children(connection);
          serve_connection(connection);
          ::close(connection);
        }
      }
    }
  }

  // Reads into `buffer` until it holds `want` bytes or `stop_at` appears; false on end of file,
  // error, time-out or stop.
  bool read_until(int fd,
                  std::string& buffer,
                  std::size_t want,
                  std::string_view stop_at,
                  Clock::time_point deadline) {
    char chunk[8192];
    // With `stop_at` empty only the size counts. A buffer that already satisfies the condition
    // returns true without reading, as happens when the whole body arrived together with the head.
    while (buffer.size() < want && (stop_at.empty() || buffer.find(stop_at) == std::string::npos)) {
      // The remaining time is recomputed on each round, so `deadline` bounds the whole exchange
      // rather than each recv.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0)
        return false;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // A byte on the wake pipe aborts a stalled read, so the destructor never waits out a
      // client's time-out.
      if (::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents)
        return false;
      // Never asks for more than `want` minus what is held, so the buffer never grows past `want`.
      const ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), want - buffer.size()), 0);
      if (n <= 0)
        return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve_connection(int fd) {
    const auto deadline = Clock::now() + kConnectionLimit;
    std::string data;
    // The head read may also take in part of the body; that surplus becomes the start of `body`
    // below.
    if (!read_until(fd, data, kMaxHead, "\r\n\r\n", deadline))
      return;
    const std::size_t head_end = data.find("\r\n\r\n");
    // Reached when kMaxHead bytes arrived with no blank line: read_until returns true at the size
    // limit, but the request has no usable head.
    if (head_end == std::string::npos)
      return;
    const std::string head = data.substr(0, head_end);
    std::string body = data.substr(head_end + 4);

    // For "POST /oauth/token?x=1 HTTP/1.1" this gives method "POST", target "/oauth/token?x=1" and
    // path "/oauth/token". The query is dropped, so answers, handlers and counts are keyed by path
    // alone.
    const std::size_t space = head.find(' ');
    const std::size_t space2 = head.find(' ', space + 1);
    if (space == std::string::npos || space2 == std::string::npos)
      return;
    SeenRequest request;
    request.method = head.substr(0, space);
    const std::string target = head.substr(space + 1, space2 - space - 1);
    request.path = target.substr(0, target.find('?'));
    request.authorization = header_value(head, "Authorization");
    request.account_id = header_value(head, "ChatGPT-Account-Id");

    // Read the body even though nothing looks at it: closing a socket with unread data resets
    // the connection, and the client could lose our answer.
    const std::string length_text = header_value(head, "Content-Length");
    // Without a Content-Length the body is taken to be empty.
    const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    if (length > kMaxBody || !read_until(fd, body, length, {}, deadline))
      return;

    // A path with neither an answer nor a handler gets 404 with "{}", but it is still counted and
    // recorded.
    MockAnswer answer{404, "{}"};
    Handler handler;
    {
      // The request is counted and recorded before any delay or handler runs. A test can therefore
      // see count() rise while the answer is still being held back.
      std::lock_guard lock(mutex);
      ++counts[request.path];
      if (auto it = answers.find(request.path); it != answers.end())
        answer = it->second;
      if (auto it = handlers.find(request.path); it != handlers.end())
        handler = it->second;
      seen.push_back(request);
    }
    // The handler runs outside the lock and replaces any fixed answer registered for the same
    // path.
    if (handler)
      answer = handler(request, body);
    // The delay is slept on the serving thread, which stalls every other connection meanwhile.
    std::this_thread::sleep_for(answer.delay);
    std::string head_lines;
    // A Content-Type given in the answer's headers, in any letter case, suppresses the JSON
    // default.
    bool typed = false;
    for (const auto& [name, value] : answer.headers) {
      head_lines += fmt::format("{}: {}\r\n", name, value);
      typed = typed || ascii_iequals(name, "Content-Type");
    }
    if (!typed)
      head_lines += "Content-Type: application/json\r\n";
    // Content-Length is taken from the body, and Connection: close tells the client not to reuse
    // the socket, since each connection carries one exchange.
    const std::string response = fmt::format(
        "HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", answer.status,
        reason_phrase(answer.status), head_lines, answer.body.size(), answer.body);
    std::size_t sent = 0;
    while (sent < response.size()) {
      // MSG_NOSIGNAL turns a client that has already gone into a failed send, instead of a SIGPIPE
      // that would end the test process.
      const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }
};

// The default answers are stored before the thread starts. The reset-credit count is copied from
// the usage body's rate_limit_reset_credits.available_count, or is 0 when that field is absent. If
// socket, listen or pipe fails, the throw leaves State's destructor to close whatever was opened.
MockBackend::MockBackend(const Json& usage) : state_(std::make_unique<State>()) {
  const Json::json_pointer count("/rate_limit_reset_credits/available_count");
  const Json credits = usage.contains(count) ? usage.at(count) : Json(0);
  state_->answers[kAccountsCheckPath] = {200, R"({"accounts":[]})"};
  state_->answers[kUsagePath] = {200, usage.dump()};
  state_->answers[kResetCreditsPath] = {
      200, Json{{"available_count", credits}, {"credits", Json::array()}}.dump()};

  state_->listener = loopback_socket(state_->port);
  if (state_->listener < 0 || ::listen(state_->listener, 16) != 0 || ::pipe(state_->wake) != 0)
    throw std::runtime_error("mock back end: cannot listen on 127.0.0.1");
  keep_from_children(state_->wake[0]);
  keep_from_children(state_->wake[1]);
  // Started last, once every field it reads is in place.
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

// One byte on the wake pipe ends serve() or an ongoing read_until. A sleep for an answer's delay
// is not interrupted, so joining waits for it and for the send that follows. The join must come
// before `state_` is freed, because the thread uses State through a raw pointer.
MockBackend::~MockBackend() {
  if (state_->thread.joinable()) {
    const char stop = 1;
    [[maybe_unused]] const ssize_t n = ::write(state_->wake[1], &stop, 1);
    state_->thread.join();
  }
}

int MockBackend::port() const {
  return state_->port;
}

std::string MockBackend::origin() const {
  return fmt::format("http://127.0.0.1:{}", state_->port);
}

// Applies to the next request for `path`; a handler registered for that path still takes
// precedence.
void MockBackend::answer(const std::string& path, MockAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[path] = std::move(answer);
}

void MockBackend::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[path] = std::move(handler);
}

// Returns 0 for a path that was never requested.
int MockBackend::count(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->counts.find(path);
  return it == state_->counts.end() ? 0 : it->second;
}

// Returns a copy, so the caller can read it without the lock while the server keeps recording.
std::vector<SeenRequest> MockBackend::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

namespace {

// The headers by which the back end tells the CLI how much of each window the account has used.
std::vector<std::pair<std::string, std::string>> rate_limit_headers(
    const std::optional<UsageWindow>& primary,
    const std::optional<UsageWindow>& secondary) {
  // Each present window adds three headers and an absent one adds none. Minutes come from integer
  // division of seconds: 18000 s becomes 300 and 604800 s becomes 10080.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, window] :
       {std::pair{"primary", &primary}, std::pair{"secondary", &secondary}}) {
    if (!*window)
      continue;
    headers.emplace_back(fmt::format("x-codex-{}-used-percent", name),
                         std::to_string((*window)->used_percent));
    headers.emplace_back(fmt::format("x-codex-{}-window-minutes", name),
                         std::to_string((*window)->window_seconds / 60));
    headers.emplace_back(fmt::format("x-codex-{}-reset-at", name),
                         std::to_string((*window)->reset_at));
  }
  return headers;
}

}  // namespace

// Builds a 200 server-sent-event stream of three events: created, a finished assistant message
// saying "Done.", and completed with 10 input and 2 output tokens. Each event is written as
// "event: <type>", then "data: <json>", then a blank line. The explicit Content-Type replaces the
// JSON default in serve_connection.
MockAnswer model_answer(const std::optional<UsageWindow>& primary,
                        const std::optional<UsageWindow>& secondary) {
  const Json events[] = {
      {{"type", "response.created"}, {"response", {{"id", "resp-mock"}}}},
      {{"type", "response.output_item.done"},
       {"item",
        {{"type", "message"},
         {"role", "assistant"},
         {"id", "msg-mock"},
         {"content", {{{"type", "output_text"}, {"text", "Done."}}}}}}},
      {{"type", "response.completed"},
       {"response",
        {{"id", "resp-mock"},
         {"usage", {{"input_tokens", 10}, {"output_tokens", 2}, {"total_tokens", 12}}}}}}};
  MockAnswer answer{200, {}, {}, rate_limit_headers(primary, secondary)};
  for (const Json& event : events)
    answer.body +=
        fmt::format("event: {}\ndata: {}\n\n", event["type"].get<std::string>(), event.dump());
  answer.headers.emplace_back("Content-Type", "text/event-stream");
  return answer;
}

// Answers 429 with a usage_limit_reached error and the same rate-limit headers as model_answer.
MockAnswer usage_limit_answer(const std::optional<UsageWindow>& primary,
                              const std::optional<UsageWindow>& secondary) {
  Json error = {{"type", "usage_limit_reached"},
                {"message", "The usage limit has been reached"},
                {"plan_type", "plus"}};
  // When the account may ask again: the end of the full window, the weekly one when both are.
  for (const auto* window : {&secondary, &primary}) {
    // The secondary window is checked first, so when both are at 100 or more, resets_at comes from
    // the secondary. When neither is full, resets_at is left out.
    if (*window && (*window)->used_percent >= 100) {
      error["resets_at"] = (*window)->reset_at;
      break;
    }
  }
  return {429, Json{{"error", error}}.dump(), {}, rate_limit_headers(primary, secondary)};
}

// Holds a bound but unlistened loopback socket, so connections to `port_` are refused and no other
// process can take the port while this object lives.
RefusingPort::RefusingPort() : socket_(loopback_socket(port_)) {
  if (socket_ < 0)
    throw std::runtime_error("cannot reserve a port on 127.0.0.1");
}

RefusingPort::~RefusingPort() {
  if (socket_ >= 0)
    ::close(socket_);
}

namespace {

// Wraps the text in double quotes and escapes each quote and backslash, so a"b\c becomes
// "a\"b\\c".
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The three ScopedEnv members point the CLI's token refresh, login issuer and revocation at the
// mock on `port`, for as long as this object lives. The config then routes the ChatGPT base URL
// and the model provider to the same origin. auth.json is written even when empty; callers that
// want no login remove it afterwards.
RealCodexHome::RealCodexHome(const std::filesystem::path& codex,
                             int port,
                             const std::string& auth_json)
    : refresh_url_("CODEX_REFRESH_TOKEN_URL_OVERRIDE",
                   fmt::format("http://127.0.0.1:{}/oauth/token", port)),
      login_issuer_("CODEX_APP_SERVER_LOGIN_ISSUER", fmt::format("http://127.0.0.1:{}", port)),
      revoke_url_("CODEX_REVOKE_TOKEN_URL_OVERRIDE",
                  fmt::format("http://127.0.0.1:{}{}", port, MockBackend::kRevokePath)) {
  const auto catalog = bundled_model_catalog(codex);
  if (!catalog)
    throw std::runtime_error(catalog.error().to_string());
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  const std::string config = fmt::format(
      "chatgpt_base_url = {}\nmodel_catalog_json = {}\nmodel_provider = \"mock\"\n\n"
      "[features]\nplugins = false\n\n"
      "[model_providers.mock]\nname = \"mock\"\nbase_url = {}\nwire_api = \"responses\"\n"
      "requires_openai_auth = true\nsupports_websockets = false\n",
      toml_string(origin + "/backend-api/"), toml_string(sys::path_text(*catalog)),
      toml_string(origin + "/backend-api/codex"));
  const std::pair<const char*, const std::string*> files[] = {{"config.toml", &config},
                                                              {"auth.json", &auth_json}};
  for (const auto& [name, bytes] : files) {
    if (auto written = sys::write_file_durably(path() / name, *bytes); !written)
      throw std::runtime_error(written.error().to_string());
  }
}

// Runs `codex debug models --bundled` once per process and stores its output as models.json in a
// temporary directory. The Result is cached, failure included: every later call returns the first
// outcome without rerunning, whatever `codex` it is given.
Result<std::filesystem::path> bundled_model_catalog(const std::filesystem::path& codex) {
  // Kept for the whole run: the CLI reads the catalog at every start.
  static TempDir dir;
  static std::optional<Result<std::filesystem::path>> catalog;
  if (catalog)
    return *catalog;

  sys::ChildOptions options;
  options.program = codex;
  options.args = {"debug", "models", "--bundled"};
  options.env = sys::environment();
  // Drops any inherited CODEX_HOME so the child reads an empty home of its own rather than the
  // caller's.
  std::erase_if(*options.env, [](const auto& entry) { return entry.first == "CODEX_HOME"; });
  options.env->emplace_back("CODEX_HOME", sys::path_text(dir.path() / "home"));
  (void)sys::create_directories(dir.path() / "home");

  catalog = [&]() -> Result<std::filesystem::path> {
    auto run = sys::run_captured(options, {}, std::chrono::seconds(30));
    if (!run)
      return std::move(run).error().context("codex debug models --bundled");
    // A zero exit is not enough: the output must also contain "models" in quotes before it is
    // written out as the catalog.
    if (run->exit_code != 0 || run->out.find("\"models\"") == std::string::npos)
      return Error(
          fmt::format("codex debug models --bundled: exit {}: {}", run->exit_code, run->err));
    const auto file = dir.path() / "models.json";
    if (auto written = sys::write_file_durably(file, run->out); !written)
      return std::move(written).error();
    return file;
  }();
  return *catalog;
}

}  // namespace varnel::test
