#include "bridge/bridge_process.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "appserver/app_server.h"
#include "appserver/usage.h"
#include "base/lines.h"
#include "base/queued_writer.h"
#include "base/text.h"
#include "bridge/bridge_loop.h"
#include "bridge/control_server.h"
#include "bridge/installer.h"
#include "sys/calendar.h"
#include "sys/child.h"
#include "sys/console.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace varnel {

namespace {

using Events = Channel<BridgeEvent>;

sys::Environment environment_with_cli(const std::filesystem::path& real_cli) {
  sys::Environment env;
  for (auto& [name, value] : sys::environment()) {
    if (!ascii_iequals(name, "CODEX_CLI_PATH"))
      env.emplace_back(std::move(name), std::move(value));
  }
  env.emplace_back("CODEX_CLI_PATH", sys::path_text(real_cli));
  return env;
}

// Far above the largest message either side sends (a long conversation's history), and still a
// bound: a line without an end must not take all memory.
constexpr std::size_t kMaxRelayLine = 256u << 20;
constexpr char kDesktopLineTooLong[] = "Desktop 发来的一行超过 256 MiB，无感后台退出";
constexpr char kBackendLineTooLong[] = "后台发来的一行超过 256 MiB，无感后台退出";

void send_end(Events& events, BridgeEvent::Kind kind, LinesEnd end, const char* too_long) {
  BridgeEvent closed;
  closed.kind = kind;
  if (end == LinesEnd::too_long) {
    closed.kind = BridgeEvent::Kind::stream_failed;
    closed.line = too_long;
  }
  events.send(std::move(closed));
}

void read_backend(sys::Pipe out, std::shared_ptr<Events> events) {
  const auto end =
      read_lines([&](char* b, std::size_t n) { return out.read(b, n); },
                 [&](std::string line) {
                   if (auto event = line_event(BridgeEvent::Kind::backend, std::move(line)))
                     events->send(std::move(*event));
                   return true;
                 },
                 kMaxRelayLine);
  send_end(*events, BridgeEvent::Kind::backend_closed, end, kBackendLineTooLong);
}

void read_desktop(std::shared_ptr<Events> events) {
  const auto end = read_lines(
      sys::read_stdin,
      [&](std::string line) {
        if (line.ends_with('\r'))
          line.pop_back();
        // Desktop speaks UTF-8 JSON; anything else means its side of the pipe is not what we
        // think.
        if (!is_valid_utf8(line))
          return false;
        if (auto event = line_event(BridgeEvent::Kind::desktop, std::move(line)))
          events->send(std::move(*event));
        return true;
      },
      kMaxRelayLine);
  send_end(*events, BridgeEvent::Kind::desktop_closed, end, kDesktopLineTooLong);
}

class ProcessPeers : public BridgePeers {
 public:
  // The back end's input belongs to its writer's thread from here on; it closes when that thread
  // has written everything (see finish_backend()).
  ProcessPeers(sys::Pipe backend_in, std::shared_ptr<Events> events)
      : events_(std::move(events)),
        backend_{[in = std::make_shared<sys::Pipe>(std::move(backend_in))](std::string_view bytes) {
                   return in->write_all(bytes);
                 },
                 kMaxRelayLine} {}

  // Each peer's input goes through a writer of its own: a peer that stops reading must not stall
  // the loop, and past the bound of what it left unread the bridge gives up on it.
  Status to_desktop(std::string line) override {
    line += '\n';
    if (auto queued = desktop_.write(std::move(line)); !queued)
      return Error("无法向 Desktop 写入后台协议响应", std::move(queued).error());
    return {};
  }
  // What is still queued for Desktop goes out before the bridge ends, within `limit`.
  void flush_desktop(std::chrono::milliseconds limit) { desktop_.finish(limit); }
  Status to_backend(std::string line) override {
    line += '\n';
    if (auto queued = backend_.write(std::move(line)); !queued && !backend_.peer_gone())
      return Error("无法向原版后台写入请求", std::move(queued).error());
    return {};
  }
  // What is still queued for the back end goes out within `limit`; then its input closes.
  void finish_backend(std::chrono::milliseconds limit) { backend_.finish(limit); }
  Receive next_event(std::chrono::steady_clock::time_point deadline, BridgeEvent& event) override {
    return events_->receive_until(deadline, event);
  }

 private:
  std::shared_ptr<Events> events_;
  QueuedWriter desktop_{[](std::string_view bytes) { return sys::write_stdout_bytes(bytes); },
                        kMaxRelayLine};
  QueuedWriter backend_;
};

Result<int> pass_through(const std::filesystem::path& real_cli,
                         const std::vector<std::string>& args) {
  sys::ChildOptions options{real_cli, args, environment_with_cli(real_cli), std::nullopt};
  options.inherit_stdin = options.inherit_stdout = options.inherit_stderr = true;
  auto child = sys::Child::spawn(options);
  if (!child)
    return std::move(child).error();
  return child->wait();
}

Result<int> serve_backend(const DataPaths& paths,
                          const std::filesystem::path& real_cli,
                          const std::vector<std::string>& args) {
  sys::ChildOptions options{real_cli, args, environment_with_cli(real_cli), std::nullopt};
  options.inherit_stderr = true;
  // The back end is not tied to us. It runs under no lock of ours, and it may be refreshing the
  // Codex home's own login when we are killed: it sees the end of its input then and finishes
  // that by itself, writing the new tokens, where being killed with us could lose them.
  options.outlive_us = true;
  auto child = sys::Child::spawn(options);
  if (!child)
    return Error("原版 Codex 后台启动失败", std::move(child).error());
  if (!child->in().is_open())
    return Error("后台输入管道不可用");
  if (!child->out().is_open())
    return Error("后台输出管道不可用");

  auto events = std::make_shared<Events>();
  // The readers block in reads that only their stream's end interrupts, so they are not joined:
  // each owns what it reads from and shares only the channel.
  std::thread(read_backend, std::move(child->out()), events).detach();
  std::thread(read_desktop, events).detach();

  auto capability = make_capability();
  if (!capability)
    return std::move(capability).error();
  auto server =
      ControlServer::start(*capability, [events](ControlRequest request, ControlReply reply) {
        BridgeEvent event;
        event.kind = BridgeEvent::Kind::control;
        event.request = std::move(request);
        auto shared = std::make_shared<ControlReply>(std::move(reply));
        event.reply = [shared](const std::string& line) { (void)shared->send(line); };
        events->send(std::move(event));
      });
  if (!server)
    return std::move(server).error();
  const auto pid = sys::current_process_id();
  auto session = SessionFile::create(
      paths.data_home,
      SessionRecord{1, pid, sys::path_text(paths.codex_home), (*server)->port(), *capability});
  if (!session)
    return std::move(session).error();

  auto exe = sys::current_executable_path();
  auto exe_bytes = exe ? sys::read_file(*exe, 1u << 30) : Result<std::string>(exe.error());
  if (!exe_bytes)
    return std::move(exe_bytes).error();

  BridgeSetup setup;
  setup.paths = paths;
  setup.bridge_pid = pid;
  setup.backend_pid = child->pid();
  setup.build = build_fingerprint(*exe_bytes);
  setup.now = [] { return static_cast<std::int64_t>(sys::unix_now()); };
  // A private app-server for the account's own folder refreshes its tokens and rewrites the
  // saved auth.json there; the caller takes it from there, even when the request timed out.
  setup.refresh = [real_cli](const std::filesystem::path& home) {
    return force_refresh(real_cli, home);
  };
  // A refresh child can take some 40 s on a slow network: Desktop's lines must not wait for it.
  // The thread owns copies of what it uses and posts to the channel, which outlives the loop.
  setup.run_aside = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  setup.post = [events](BridgeEvent event) { events->send(std::move(event)); };
  setup.query_usage = [real_cli, paths](const std::string& account) {
    return query_account_usage(real_cli, paths, account);
  };
  ProcessPeers peers(std::move(child->in()), events);
  BridgeLoop loop(std::move(setup), peers);
  auto end = loop.run();
  peers.flush_desktop(std::chrono::seconds(3));
  if (!end)
    return std::move(end).error();
  if (*end == BridgeLoop::End::backend_closed)
    return child->wait();
  // Desktop is gone: let the back end see the end of its input and finish its own way first.
  peers.finish_backend(std::chrono::seconds(1));
  if (!child->wait_for(std::chrono::seconds(3)))
    child->terminate();
  child->wait();
  return 0;
}

}  // namespace

bool is_backend_call(const std::vector<std::string>& args) {
  const auto has = [&](std::string_view word) {
    return std::find(args.begin(), args.end(), word) != args.end();
  };
  if (!has("app-server"))
    return false;
  for (const char* tool : {"generate-ts", "generate-json-schema", "daemon", "proxy"}) {
    if (has(tool))
      return false;
  }
  return !has("--listen");
}

Result<int> run_bridge(const std::vector<std::string>& args) {
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  auto real_cli = bridge_real_cli(paths->data_home);
  if (!real_cli)
    return std::move(real_cli).error();
  if (!is_backend_call(args))
    return pass_through(*real_cli, args);
  return serve_backend(*paths, *real_cli, args);
}

}  // namespace varnel
