#include "appserver/app_server.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/lines.h"
#include "base/text.h"
#include "sys/child.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "version.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;
// A line longer than this is not a message we could use; the reader gives up on the server.
constexpr std::size_t kMaxLine = 16u << 20;

// How long a client that is done gives its child, once the child's input is closed, to end by
// itself. The child may be refreshing the login, and the token service may already have spent the
// old refresh token: killed before it writes the new tokens into auth.json, it would leave a login
// that no copy can use any more. The real app-server (0.171.0, measured) finishes a request it has
// started when its input ends, writing the refreshed auth.json, and exits when that is done or
// 30 s after the end of its input at the latest; one still starting up (up to two 20 s waits for
// its login) exits once it is through, 21 s after the end of its input at 20 s. An idle one exits
// within about 0.1 s. So 45 s: the server's own 30 s, with room for a machine under load.
constexpr std::chrono::seconds kExitGrace(45);

// A child that fails at start prints why on stderr and exits; its stdout then closes at the same
// moment, and the stdout reader may report that before the stderr reader has read the last words.
// An early-exit message therefore waits this long for the stderr reader to reach the end.
constexpr std::chrono::milliseconds kStderrGrace(1'000);

struct StderrTail {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::deque<std::string> lines;

  void wait_for_end() {
    std::unique_lock lock(mutex);
    ended_cv.wait_for(lock, kStderrGrace, [this] { return ended; });
  }
};

// Hands `on_line` each line of the pipe, then what follows the last one: until end of file, a
// read error, a line that is not UTF-8 or one that is absurdly long. Returns when the stream is
// done with.
template <class OnLine>
void read_pipe_lines(sys::Pipe& pipe, OnLine on_line) {
  std::string rest;
  const auto end =
      read_lines([&](char* buffer, std::size_t size) { return pipe.read(buffer, size); },
                 [&](std::string line) {
                   if (!is_valid_utf8(line))
                     return false;
                   on_line(std::string_view(line));
                   return true;
                 },
                 kMaxLine, &rest);
  if (end == LinesEnd::stream_ended && !rest.empty() && is_valid_utf8(rest))
    on_line(std::string_view(rest));
}

// The reader threads own their pipe ends and are never joined: they end when the child's side
// closes, which destroying the client causes by ending the child.
void start_stdout_reader(sys::Pipe pipe, std::shared_ptr<Channel<std::string>> lines) {
  std::thread([pipe = std::move(pipe), lines]() mutable {
    read_pipe_lines(pipe, [&](std::string_view line) { lines->send(std::string(line)); });
    lines->close();
  }).detach();
}

void start_stderr_reader(sys::Pipe pipe, std::shared_ptr<StderrTail> tail) {
  std::thread([pipe = std::move(pipe), tail]() mutable {
    read_pipe_lines(pipe, [&](std::string_view line) {
      if (line.ends_with('\r'))
        line.remove_suffix(1);
      std::lock_guard lock(tail->mutex);
      tail->lines.emplace_back(line);
      if (tail->lines.size() > AppServerClient::kStderrLines)
        tail->lines.pop_front();
    });
    pipe.close();
    {
      std::lock_guard lock(tail->mutex);
      tail->ended = true;
    }
    tail->ended_cv.notify_all();
  }).detach();
}

// A child's channel: its pipes, read by threads of their own.
class ChildLink : public AppServerLink {
 public:
  explicit ChildLink(sys::Child child) : child_(std::move(child)) {
    start_stdout_reader(std::move(child_.out()), lines_);
    start_stderr_reader(std::move(child_.err()), tail_);
  }
  // The caller still holds the login's lock: the child ends before anyone else may refresh it.
  ~ChildLink() override {
    child_.in().close();
    if (!child_.wait_for(kExitGrace))
      child_.terminate();
  }

  Status write(std::string_view bytes) override { return child_.in().write_all(bytes); }

  Receive next_line(Clock::time_point deadline, std::string& line) override {
    const Receive got = lines_->receive_until(deadline, line);
    if (got == Receive::closed)
      tail_->wait_for_end();
    return got;
  }

  std::vector<std::string> stderr_lines() const override {
    std::lock_guard lock(tail_->mutex);
    return {tail_->lines.begin(), tail_->lines.end()};
  }

 private:
  sys::Child child_;
  std::shared_ptr<Channel<std::string>> lines_ = std::make_shared<Channel<std::string>>();
  std::shared_ptr<StderrTail> tail_ = std::make_shared<StderrTail>();
};

}  // namespace

AppServerClient::AppServerClient(std::unique_ptr<AppServerLink> link,
                                 std::chrono::milliseconds request_limit)
    : link_(std::move(link)), requests_(request_limit) {}
AppServerClient::AppServerClient(AppServerClient&&) noexcept = default;
AppServerClient& AppServerClient::operator=(AppServerClient&&) noexcept = default;
// The link's destructor lets a child end by itself, within kExitGrace.
AppServerClient::~AppServerClient() = default;

Result<AppServerClient> AppServerClient::start(const std::filesystem::path& exe,
                                               const std::filesystem::path& codex_home,
                                               const std::vector<std::string>& overrides) {
  sys::ChildOptions options;
  options.program = exe;
  for (const auto& value : overrides) {
    options.args.push_back("-c");
    options.args.push_back(value);
  }
  options.args.push_back("app-server");
  options.args.push_back("--stdio");
  sys::Environment env;
  for (auto& [name, value] : sys::environment()) {
    if (!ascii_iequals(name, "CODEX_HOME"))
      env.emplace_back(std::move(name), std::move(value));
  }
  env.emplace_back("CODEX_HOME", sys::path_text(codex_home));
  options.env = std::move(env);

  auto child = sys::Child::spawn(options);
  if (!child) {
    // The spawn error repeats the path; keep only the system's reason as the cause.
    return Error(fmt::format("无法启动 codex app-server：{}", sys::path_text(exe)),
                 Error(child.error().chain().back()));
  }
  return AppServerClient(std::make_unique<ChildLink>(std::move(*child)));
}

Result<AppServerClient> AppServerClient::start_serialised(
    const std::filesystem::path& exe,
    const std::filesystem::path& codex_home,
    const std::vector<std::string>& overrides) {
  static std::mutex start_lock;
  std::lock_guard lock(start_lock);
  auto client = start(exe, codex_home, overrides);
  if (client)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return client;
}

Status AppServerClient::send(const OrderedJson& message) {
  if (auto written = link_->write(dump_compact(message) + "\n"); !written) {
    return std::move(written).error().context(kAppServerWriteFailed);
  }
  return {};
}

void AppServerClient::keep_notification(Json message) {
  pending_.push_back(std::move(message));
  if (pending_.size() > kMaxPending)
    pending_.pop_front();
}

Result<Json> AppServerClient::request(std::string_view method, Json params) {
  const auto request = requests_.open(method, std::move(params));
  if (auto written = link_->write(request.line + "\n"); !written)
    return std::move(written).error().context(kAppServerWriteFailed);
  // One request at a time: whatever way this ends, its answer is awaited no more.
  struct GiveUp {
    RequestTracker& requests;
    const Json& id;
    ~GiveUp() { requests.give_up(id); }
  } give_up{requests_, request.id};

  for (;;) {
    if (Clock::now() >= request.deadline) {
      return Error(fmt::format("等待 {} 超时{}", method, stderr_suffix()));
    }
    std::string line;
    switch (link_->next_line(request.deadline, line)) {
      case Receive::timeout:
        return Error("等待 app-server 响应超时" + stderr_suffix());
      case Receive::closed:
        return Error(kAppServerExited + stderr_suffix());
      case Receive::value:
        break;
    }
    const auto head = read_message_head(trim(line));
    if (!head)
      continue;
    if (requests_.take_answer(*head)) {
      auto reply = parse_json(trim(line));
      if (!reply || !reply->is_object())
        continue;
      if (const auto error = reply->find("error"); error != reply->end()) {
        const auto text = error->is_object() ? error->find("message") : error->end();
        return Error(fmt::format("{} 失败：{}", method,
                                 text != error->end() && text->is_string()
                                     ? text->get<std::string>()
                                     : std::string("未知错误")));
      }
      const auto result = reply->find("result");
      return result != reply->end() ? std::move(*result) : Json();
    }
    if (head->method && head->id.is_null()) {
      if (auto notification = parse_json(trim(line)); notification && notification->is_object())
        keep_notification(std::move(*notification));
    }
  }
}

Status AppServerClient::initialize() {
  const Json params = {
      {"clientInfo",
       {{"name", "varnel"}, {"title", "Varnel"}, {"version", std::string(kVersion)}}}};
  if (auto answered = request("initialize", params); !answered)
    return std::move(answered).error();
  OrderedJson initialized;
  initialized["method"] = "initialized";
  initialized["params"] = OrderedJson::object();
  return send(initialized);
}

std::deque<Json>& AppServerClient::pending() {
  return pending_;
}

Receive AppServerClient::next_line(Clock::time_point deadline, std::string& line) {
  return link_->next_line(deadline, line);
}

std::string AppServerClient::stderr_suffix() const {
  const auto lines = link_->stderr_lines();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      joined += '\n';
    joined += lines[i];
  }
  const auto text = trim(joined);
  return text.empty() ? std::string() : "：" + std::string(text);
}

Result<std::string> force_refresh(const std::filesystem::path& exe,
                                  const std::filesystem::path& codex_home) {
  auto client = AppServerClient::start(exe, codex_home, {});
  if (!client)
    return std::move(client).error();
  if (auto s = client->initialize(); !s)
    return std::move(s).error();
  auto status =
      client->request("getAuthStatus", Json{{"includeToken", true}, {"refreshToken", true}});
  if (!status)
    return std::move(status).error();
  if (!status->is_object() || !status->contains("authToken") || !(*status)["authToken"].is_string())
    return Error("后台没有返回新的访问令牌");
  return (*status)["authToken"].get<std::string>();
}

}  // namespace varnel
