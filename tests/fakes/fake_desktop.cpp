// fake_desktop: a stand-in for Codex Desktop, for end-to-end tests of the bridge. Like Desktop it
// starts `$CODEX_CLI_PATH app-server` with its own environment (so CODEX_HOME and the rest pass
// through), sends `initialize` with capabilities and then `initialized`, and starts turns when
// told to. On Windows it is a GUI program with a visible top-level window that a WM_CLOSE ends;
// with --tray-only its only window is hidden and ignores WM_CLOSE, as when Desktop sits in the
// notification area, so that only taskkill ends it. Elsewhere SIGTERM ends it.
//
// Environment:
//   CODEX_CLI_PATH                     the back end to start (required)
//   VARNEL_FAKE_DESKTOP_RECORD         file to which every line the back end writes to standard
//                                      output is appended as received, flushed line by line
//   VARNEL_FAKE_DESKTOP_STATUS         file replaced on every change of state with
//                                      {"pid":N,"backendPid":N,"state":"..."}; states: "starting",
//                                      "ready" (the initialize response arrived with a result),
//                                      "rejected" (it arrived with an error), "backend-closed"
//                                      (the back end's output ended), "exited" (then also
//                                      "backendExitCode"), "failed" (then also "error")
//   VARNEL_FAKE_DESKTOP_COMMANDS       file polled every 50 ms; each new complete line is a command
//   VARNEL_FAKE_DESKTOP_CAPABILITIES   JSON object sent as initialize's capabilities (default {})
//
// Commands, one per line, appended to the command file:
//   request METHOD [PARAMS]   a request with the next id; ids count up from 1, and initialize is
//                             1, so the first request given here has id 2. PARAMS is JSON
//                             (default {})
//   turn [THREAD [TEXT]]      turn/start {"threadId":THREAD,"input":[{"type":"text","text":TEXT}]}
//                             with the next id (defaults "fake-thread" and "hello"; TEXT is
//                             the rest of the line)
//   send LINE                 LINE written to the back end as it is: junk, or an answer to one of
//                             the back end's requests
//   quit                      the clean way out
// Every way out but a forced kill closes the back end's standard input first, as Desktop does,
// then waits for the back end (5 s, then it is terminated) and exits with 0. What the back end
// writes to standard error is passed on to ours.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "store/store.h"
#include "sys/child.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace {

using varnel::OrderedJson;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 50ms;
constexpr std::int64_t kInitializeId = 1;

void complain(const std::string& text) {
  const std::string line = "fake_desktop: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<fs::path> env_path(const char* name) {
  auto value = varnel::sys::get_env(name);
  if (!value || value->empty())
    return std::nullopt;
  return varnel::sys::path_from_utf8(*value);
}

// "word rest" → {"word", "rest"}, the rest with its leading blanks removed.
std::pair<std::string, std::string> split_word(std::string_view text) {
  const auto end = text.find(' ');
  if (end == std::string_view::npos)
    return {std::string(text), {}};
  const auto rest = text.find_first_not_of(' ', end);
  return {std::string(text.substr(0, end)),
          rest == std::string_view::npos ? std::string() : std::string(text.substr(rest))};
}

class FakeDesktop {
 public:
  FakeDesktop()
      : status_path_(env_path("VARNEL_FAKE_DESKTOP_STATUS")),
        commands_path_(env_path("VARNEL_FAKE_DESKTOP_COMMANDS")) {
    if (auto record = env_path("VARNEL_FAKE_DESKTOP_RECORD"))
      record_.open(*record, std::ios::binary | std::ios::app);
  }

  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  ~FakeDesktop() { shutdown(); }

  bool start() {
    const auto cli = varnel::sys::get_env("CODEX_CLI_PATH");
    if (!cli || cli->empty())
      return fail("CODEX_CLI_PATH is not set");
    OrderedJson capabilities = OrderedJson::object();
    if (auto given = varnel::sys::get_env("VARNEL_FAKE_DESKTOP_CAPABILITIES")) {
      capabilities = OrderedJson::parse(*given, nullptr, false);
      if (!capabilities.is_object())
        return fail("VARNEL_FAKE_DESKTOP_CAPABILITIES is not a JSON object");
    }
    varnel::sys::ChildOptions options;
    options.program = varnel::sys::path_from_utf8(*cli);
    options.args = {"app-server"};
    auto child = varnel::sys::Child::spawn(options);
    if (!child)
      return fail("cannot start the back end: " + child.error().to_string());
    backend_.emplace(std::move(*child));
    backend_pid_ = backend_->pid();
    set_state("starting");
    reader_ = std::thread([this] { read_output(); });
    errors_ = std::thread([this] { forward_errors(); });

    const OrderedJson client = {
        {"name", "codex_desktop"}, {"title", "Codex Desktop"}, {"version", "0.0.0-fake"}};
    return send({{"id", next_id()},
                 {"method", "initialize"},
                 {"params", {{"clientInfo", client}, {"capabilities", capabilities}}}}) &&
           send({{"method", "initialized"}});
  }

  // Runs the commands appended since the last call; true once "quit" was among them.
  bool poll_commands() {
    if (!commands_path_)
      return false;
    auto text = varnel::sys::read_file(*commands_path_);
    if (!text || text->size() <= consumed_)
      return false;
    // Only complete lines: the writer may be half-way through the last one.
    const auto end = text->rfind('\n');
    if (end == std::string::npos || end < consumed_)
      return false;
    const std::string fresh = text->substr(consumed_, end + 1 - consumed_);
    consumed_ = end + 1;
    std::size_t start = 0;
    for (std::size_t stop; (stop = fresh.find('\n', start)) != std::string::npos;
         start = stop + 1) {
      std::string line = fresh.substr(start, stop - start);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (run(line))
        return true;
    }
    return false;
  }

  // Desktop closes the back end's input and lets it end by itself before it goes away.
  void shutdown() {
    if (!backend_ || shut_down_)
      return;
    shut_down_ = true;
    backend_->in().close();
    auto code = backend_->wait_for(5s);
    if (!code) {
      complain("the back end did not end within 5 s after its input closed");
      backend_->terminate();
      code = backend_->wait();
    }
    if (reader_.joinable())
      reader_.join();
    if (errors_.joinable())
      errors_.join();
    std::lock_guard lock(status_mutex_);
    write_status({{"pid", varnel::sys::current_process_id()},
                  {"backendPid", backend_pid_},
                  {"state", "exited"},
                  {"backendExitCode", *code}});
  }

 private:
  std::int64_t next_id() { return next_id_++; }

  bool send(const OrderedJson& message) { return send_raw(varnel::dump_compact(message)); }

  bool send_raw(const std::string& line) {
    if (auto written = backend_->in().write_all(line + "\n"); !written) {
      complain("cannot write to the back end: " + written.error().to_string());
      return false;
    }
    return true;
  }

  bool run(const std::string& line) {
    const auto [command, rest] = split_word(line);
    if (command.empty())
      return false;
    if (command == "quit")
      return true;
    if (command == "send") {
      send_raw(rest);
    } else if (command == "request") {
      auto [method, text] = split_word(rest);
      OrderedJson params = OrderedJson::object();
      if (!text.empty())
        params = OrderedJson::parse(text, nullptr, false);
      if (method.empty() || params.is_discarded())
        complain("bad request command: " + line);
      else
        send({{"id", next_id()}, {"method", method}, {"params", params}});
    } else if (command == "turn") {
      auto [thread, text] = split_word(rest);
      send({{"id", next_id()},
            {"method", "turn/start"},
            {"params",
             {{"threadId", thread.empty() ? "fake-thread" : thread},
              {"input", {{{"type", "text"}, {"text", text.empty() ? "hello" : text}}}}}}});
    } else {
      complain("unknown command: " + line);
    }
    return false;
  }

  void read_output() {
    std::string pending;
    char buffer[8192];
    for (;;) {
      auto got = backend_->out().read(buffer, sizeof(buffer));
      if (!got || *got == 0)
        break;
      pending.append(buffer, *got);
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        received(pending.substr(start, end - start));
      }
      pending.erase(0, start);
    }
    if (!pending.empty())
      received(pending);
    set_state("backend-closed");
  }

  void received(std::string line) {
    if (record_.is_open())
      record_ << line << '\n' << std::flush;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const auto message = OrderedJson::parse(line, nullptr, false);
    if (!message.is_object() || message.contains("method"))
      return;
    const auto id = message.find("id");
    if (id == message.end() || *id != kInitializeId)
      return;
    set_state(message.contains("result") && !message.contains("error") ? "ready" : "rejected");
  }

  // Whatever the back end says on standard error goes on to ours, like a log.
  void forward_errors() {
    char buffer[4096];
    for (;;) {
      auto got = backend_->err().read(buffer, sizeof(buffer));
      if (!got || *got == 0)
        return;
      std::fwrite(buffer, 1, *got, stderr);
      std::fflush(stderr);
    }
  }

  void set_state(const char* state) {
    std::lock_guard lock(status_mutex_);
    write_status({{"pid", varnel::sys::current_process_id()},
                  {"backendPid", backend_pid_},
                  {"state", state}});
  }

  bool fail(const std::string& error) {
    complain(error);
    std::lock_guard lock(status_mutex_);
    write_status({{"pid", varnel::sys::current_process_id()},
                  {"backendPid", backend_pid_},
                  {"state", "failed"},
                  {"error", error}});
    return false;
  }

  void write_status(const OrderedJson& status) {
    if (!status_path_)
      return;
    if (auto written = varnel::sys::replace_file(*status_path_, varnel::dump_compact(status)); !written)
      complain("cannot write the status: " + written.error().to_string());
  }

  std::optional<fs::path> status_path_;
  std::optional<fs::path> commands_path_;
  std::ofstream record_;  // written by the reader thread only
  std::mutex status_mutex_;
  std::optional<varnel::sys::Child> backend_;
  std::uint32_t backend_pid_ = 0;
  std::thread reader_;
  std::thread errors_;
  std::int64_t next_id_ = kInitializeId;
  std::size_t consumed_ = 0;
  bool shut_down_ = false;
};

#ifdef _WIN32

constexpr UINT_PTR kPollTimer = 1;

FakeDesktop* desktop = nullptr;
bool tray_only = false;
HWND main_window = nullptr;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER:
      if (wparam == kPollTimer && desktop->poll_commands())
        DestroyWindow(window);
      return 0;
    case WM_CLOSE:
      // In the notification area closing a window only hides it; the process stays.
      if (!tray_only)
        DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// The window exists before the back end starts, so that a test which sees "ready" finds it.
bool set_up_closing() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"FakeCodexDesktop";
  if (!RegisterClassExW(&window_class)) {
    complain("cannot register the window class");
    return false;
  }
  // With --tray-only it stays hidden, like Desktop's own windows while it sits in the tray: listed
  // by EnumWindows, but not visible.
  main_window =
      CreateWindowExW(0, L"FakeCodexDesktop", L"Codex", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                      CW_USEDEFAULT, 480, 320, nullptr, nullptr, instance, nullptr);
  if (!main_window) {
    complain("cannot create the window");
    return false;
  }
  if (!tray_only) {
    // The first ShowWindow may take its mode from the parent's STARTUPINFO; the second is ours.
    ShowWindow(main_window, SW_SHOWNORMAL);
    ShowWindow(main_window, SW_SHOWNORMAL);
    UpdateWindow(main_window);
  }
  return true;
}

int run_until_closed(FakeDesktop& fake) {
  desktop = &fake;
  SetTimer(main_window, kPollTimer, static_cast<UINT>(kPollInterval.count()), nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

#else

volatile sig_atomic_t terminated = 0;

void on_terminate(int) {
  terminated = 1;
}

bool set_up_closing() {
  struct sigaction action = {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

int run_until_closed(FakeDesktop& fake) {
  while (!terminated && !fake.poll_commands())
    std::this_thread::sleep_for(kPollInterval);
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = varnel::sys::command_line_args(argc, argv);
#ifdef _WIN32
  for (const auto& arg : args)
    tray_only = tray_only || arg == "--tray-only";
#else
  (void)args;
#endif
  FakeDesktop fake;
  if (!set_up_closing() || !fake.start())
    return 2;
  const int code = run_until_closed(fake);
  fake.shutdown();
  return code;
}
