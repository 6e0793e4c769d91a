// Varnel's window against two baselines, a bare GDI window (bare_window.exe) and the same window
// painted through Direct2D as Varnel paints (bare_d2d_window.exe), all started from here the same
// way and one at a time, each RUNS times with the median reported:
//  - start-up: from CreateProcess until the screen shows the background colour at client
//    (450, 30), a point that stays background once Varnel has painted;
//  - private memory once painted and settled for 2 s;
//  - CPU time (user + kernel) spent over IDLE seconds after that, by the process itself; for
//    Varnel from the end of its start-up work (the refresh, the seamless check and the status
//    line they leave, which clears itself), so that idle means nothing left to do.
// Varnel gets a fresh data home per run with a few accounts and fake_codex.exe answering usage,
// so its start-up refresh happens as it would for a user; the fakes' own CPU is not counted.
// Usage: window_bench [IDLE_SECONDS [RUNS]]   (defaults 60 and 3)
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "store/store.h"
#include "support/fixtures.h"
#include "support/top_window.h"
#include "sys/child.h"
#include "sys/env.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/win_util.h"
#include "ui/ui_config.h"
#include "ui/ui_layout.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using namespace std::chrono_literals;

constexpr COLORREF kBackground = RGB(0xFA, 0xFA, 0xF7);
constexpr POINT kProbe = {450, 30};
// The start-up work's status texts each stay 4 s; a line clear this long has none left to show.
constexpr auto kStatusQuiet = 6s;
// Wine's first start of a program can take many seconds on a loaded machine.
constexpr auto kPaintLimit = 60s;

struct Target {
  const char* name;
  fs::path program;
  const wchar_t* window_class;
  bool refreshes = false;  // queries every account at start (only Varnel)
};

// The accounts of the prepared data home; each is queried once at start.
constexpr std::size_t kAccounts = 4;
constexpr auto kRefreshLimit = 60s;

// Whether the start-up refresh is over: every account was queried and none is running.
bool refresh_done(const fs::path& running_dir) {
  std::error_code ec;
  std::size_t started = 0;
  std::ifstream log(running_dir / "running.log");
  for (std::string line; std::getline(log, line);)
    ++started;
  if (started < kAccounts)
    return false;
  for (const auto& entry : fs::directory_iterator(running_dir, ec))
    if (entry.path().extension() == ".run")
      return false;
  return !ec;
}

struct Figures {
  double paint_ms = 0;
  double private_mib = 0;
  double idle_cpu_ms = 0;
};

fs::path program_dir() {
  return sys::current_executable_path()->parent_path();
}

// Reads the screen rather than asking the window, so that only a paint that reached the display
// counts.
bool shows_background(HWND hwnd) {
  POINT point = kProbe;
  if (!ClientToScreen(hwnd, &point))
    return false;
  HDC screen = GetDC(nullptr);
  const COLORREF colour = GetPixel(screen, point.x, point.y);
  ReleaseDC(nullptr, screen);
  return colour == kBackground;
}

// Whether Varnel's status line shows no text: two lines of pixels across it, where any glyph
// would leave ink, are all background.
bool status_line_clear(HWND hwnd) {
  RECT client{};
  if (!GetClientRect(hwnd, &client) || client.right <= 0)
    return false;
  const float scale = static_cast<float>(client.right) / kFullWidth;
  const RectF status = layout_rects({.height = static_cast<float>(client.bottom) / scale}).status;
  HDC screen = GetDC(nullptr);
  bool clear = true;
  for (const float y : {status.top + status.height() * 0.4f, status.top + status.height() * 0.6f}) {
    for (float x = status.left; clear && x < status.right; x += 1) {
      POINT p{static_cast<LONG>(x * scale), static_cast<LONG>(y * scale)};
      clear = ClientToScreen(hwnd, &p) && GetPixel(screen, p.x, p.y) == kBackground;
    }
  }
  ReleaseDC(nullptr, screen);
  return clear;
}

double ms_of(FILETIME t) {  // FILETIME counts 100 ns
  return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                             t.dwLowDateTime) /
         10'000.0;
}

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

Result<double> process_cpu_ms(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
    return Error("GetProcessTimes failed", sys::last_os_error());
  return ms_of(kernel) + ms_of(user);
}

// Wine 8 keeps no CPU times per process (GetProcessTimes reports a constant) but reads each
// thread's from the kernel. Sampled every second, so that a thread ending in between keeps what
// it used up to its last sample; threads started in between count from zero.
double threads_cpu_ms(DWORD pid, std::chrono::seconds period) {
  std::map<DWORD, std::pair<double, double>> seen;  // thread: first sample, latest sample
  const auto sample = [&](bool first) {
    sys::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = snapshot && Thread32First(snapshot.get(), &entry); more;
         more = Thread32Next(snapshot.get(), &entry)) {
      if (entry.th32OwnerProcessID != pid)
        continue;
      sys::UniqueHandle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID));
      FILETIME created, exited, kernel, user;
      if (!thread || !GetThreadTimes(thread.get(), &created, &exited, &kernel, &user))
        continue;
      const double used = ms_of(kernel) + ms_of(user);
      seen.try_emplace(entry.th32ThreadID, first ? used : 0.0, used).first->second.second = used;
    }
  };
  sample(true);
  const auto end = Clock::now() + period;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, 1s));
    sample(false);
  }
  double total = 0;
  for (const auto& [id, used] : seen)
    total += used.second - used.first;
  return total;
}

Result<double> idle_cpu_ms(HANDLE process, DWORD pid, std::chrono::seconds period) {
  if (under_wine())
    return threads_cpu_ms(pid, period);
  const auto before = process_cpu_ms(process);
  std::this_thread::sleep_for(period);
  const auto after = process_cpu_ms(process);
  if (!before || !after)
    return before ? after.error() : before.error();
  return *after - *before;
}

// WM_CLOSE first, as a user would close it; only a process that ignores it is terminated. Under
// Wine a window takes about 2 s to go, and a terminated one leaves the next start ~2 s late.
void close(sys::Child& child, HWND hwnd) {
  if (hwnd)
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  if (!child.wait_for(15s))
    child.terminate();
  child.wait();
}

Result<Figures> run_once(const Target& target,
                         const sys::Environment& env,
                         const fs::path& running_dir,
                         std::chrono::seconds idle) {
  const auto start = Clock::now();
  // The children write to our streams, so that a program that fails to start says why here.
  auto child = sys::Child::spawn({target.program, {}, env, std::nullopt, false, true, true});
  if (!child)
    return std::move(child).error();
  const DWORD pid = child->pid();
  sys::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process)
    return Error(fmt::format("OpenProcess({}) failed", pid), sys::last_os_error());

  HWND hwnd = nullptr;
  for (;;) {
    // Looked up afresh each time: a program may replace its first window before painting.
    hwnd = test::find_window(pid, target.window_class);
    if (hwnd && IsWindowVisible(hwnd) && shows_background(hwnd))
      break;
    if (const auto code = child->wait_for(5ms))
      return Error(fmt::format("it ended with exit code {} before painting", *code));
    if (Clock::now() - start > kPaintLimit) {
      close(*child, hwnd);
      return Error(hwnd ? "its window did not show the background colour at (450, 30) in time"
                        : "no visible window appeared in time");
    }
  }
  Figures figures;
  figures.paint_ms = Ms(Clock::now() - start).count();

  std::this_thread::sleep_for(2s);
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof memory;
  if (!GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                            sizeof memory)) {
    close(*child, hwnd);
    return Error("GetProcessMemoryInfo failed", sys::last_os_error());
  }
  // Windows keeps the commit charge in both counters; Wine 8 leaves PrivateUsage at zero and puts
  // the anonymous resident memory plus swap into PagefileUsage.
  const SIZE_T private_bytes = memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage;
  figures.private_mib = static_cast<double>(private_bytes) / (1024.0 * 1024.0);

  if (target.refreshes) {
    const auto refresh_start = Clock::now();
    while (!refresh_done(running_dir)) {
      if (Clock::now() - refresh_start > kRefreshLimit) {
        close(*child, hwnd);
        return Error("its start-up refresh did not end in time");
      }
      std::this_thread::sleep_for(50ms);
    }
    // Then the seamless check, and the status texts of both clearing themselves.
    const auto quiet_start = Clock::now();
    auto clear_since = Clock::now();
    while (Clock::now() - clear_since < kStatusQuiet) {
      if (!status_line_clear(hwnd))
        clear_since = Clock::now();
      if (Clock::now() - quiet_start > kRefreshLimit) {
        close(*child, hwnd);
        return Error("its status line did not clear in time");
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  const auto cpu = idle_cpu_ms(process.get(), pid, idle);
  close(*child, hwnd);
  if (!cpu)
    return cpu.error();
  figures.idle_cpu_ms = *cpu;
  return figures;
}

// Four accounts, the first one signed in, a fake CLI that answers every usage query with a healthy
// account, and window settings of its own; the rest of the environment is ours, minus whatever
// would point elsewhere.
Result<sys::Environment> prepare_home(const fs::path& root) {
  const DataPaths paths{root / "data", root / "profile" / ".codex"};
  std::error_code ec;
  fs::create_directories(paths.codex_home, ec);
  fs::create_directories(root / "local", ec);
  const std::vector<test::Login> logins = {{"acct-bench-1", "alice@example.com"},
                                           {"acct-bench-2", "bob@example.com"},
                                           {"acct-bench-3", "carol@example.com"},
                                           {"acct-bench-4"}};
  if (auto s = sys::replace_file(active_credential_path(paths.codex_home),
                                 test::forge_auth_json(logins.front()));
      !s) {
    return std::move(s).error();
  }
  if (auto r = register_current_login(paths); !r)
    return std::move(r).error();
  const auto incoming = root / "incoming.json";
  for (std::size_t i = 1; i < logins.size(); ++i) {
    if (auto s = sys::replace_file(incoming, test::forge_auth_json(logins[i])); !s)
      return std::move(s).error();
    if (auto r = import_credential_file(paths, incoming); !r)
      return std::move(r).error();
  }
  // Closing the window then ends the program instead of leaving it in the tray.
  UiSettings ui;
  ui.close_action = CloseAction::exit;
  if (auto s = save_ui_settings(root / "ui.json", ui); !s)
    return std::move(s).error();
  const auto scenario = root / "scenario.json";
  const auto running = root / "running";
  fs::create_directories(running, ec);
  const Json usage = {{"status", 200}, {"running_dir", sys::path_text(running)}};
  if (auto s = sys::replace_file(scenario, Json{{"usage", usage}}.dump()); !s)
    return std::move(s).error();

  const sys::Environment ours = {
      {"LOCALAPPDATA", sys::path_text(root / "local")},
      {"USERPROFILE", sys::path_text(root / "profile")},
      {"VARNEL_DATA_HOME", sys::path_text(paths.data_home)},
      {"VARNEL_UI_FILE", sys::path_text(root / "ui.json")},
      {"CODEX_CLI_PATH", sys::path_text(program_dir() / "fake_codex.exe")},
      {"VARNEL_FAKE_SCENARIO", sys::path_text(scenario)},
      {"VARNEL_PREVIEW", "1"},
      {"VARNEL_ALLOW_MULTI", "1"},
      {"VARNEL_UPDATE_URL", "http://127.0.0.1:9"},  // no update server: the check fails at once
  };
  sys::Environment env;
  for (auto& [name, value] : sys::environment()) {
    const bool replaced = ascii_iequals(name, "CODEX_HOME") ||
                          std::any_of(ours.begin(), ours.end(), [&](const auto& var) {
                            return ascii_iequals(name, var.first);
                          });
    if (!replaced)
      env.emplace_back(name, value);
  }
  env.insert(env.end(), ours.begin(), ours.end());
  return env;
}

// Every program gets the same prepared environment; the bare windows simply ignore it.
Result<Figures> run_in_fresh_home(const Target& target, std::chrono::seconds idle) {
  test::TempDir tmp;
  auto env = prepare_home(tmp.path());
  if (!env)
    return std::move(env).error().context("could not prepare the data home");
  auto figures = run_once(target, *env, tmp.path() / "running", idle);
  if (!figures)
    return std::move(figures).error().context(target.name);
  return figures;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<double> pick(const std::vector<Figures>& runs, double Figures::*member) {
  std::vector<double> out;
  for (const auto& f : runs)
    out.push_back(f.*member);
  return out;
}

std::string ratio(double value, double base) {
  return base > 0 ? fmt::format("{:.2f}", value / base) : "n/a";
}

// One figure: each baseline's median, then Varnel's with its ratio to each baseline.
void print_line(const std::string& label,
                const char* unit,
                const std::vector<double>& gdi,
                const std::vector<double>& d2d,
                const std::optional<std::vector<double>>& varnel) {
  const double g = median(gdi);
  const double d = median(d2d);
  std::string line =
      fmt::format("  {:<22} GDI {:9.1f} {:<3}  Direct2D {:9.1f} {:<3}", label, g, unit, d, unit);
  if (varnel) {
    const double v = median(*varnel);
    line += fmt::format("  Varnel {:9.1f} {:<3}  ratio to GDI {}, to Direct2D {}", v, unit,
                        ratio(v, g), ratio(v, d));
  } else {
    line += "  Varnel not measured";
  }
  std::printf("%s\n", line.c_str());
}

std::optional<long> number_arg(int argc, char** argv, int i, long fallback, long min) {
  if (i >= argc)
    return fallback;
  char* end = nullptr;
  const long value = std::strtol(argv[i], &end, 10);
  if (*argv[i] == '\0' || *end != '\0' || value < min)
    return std::nullopt;
  return value;
}

int run(int argc, char** argv) {
  const auto idle_s = number_arg(argc, argv, 1, 60, 0);
  const auto runs = number_arg(argc, argv, 2, 3, 1);
  if (!idle_s || !runs || argc > 3) {
    std::fprintf(stderr, "usage: window_bench [IDLE_SECONDS [RUNS]]\n");
    return 2;
  }
  const std::chrono::seconds idle(*idle_s);
  const Target bare_gdi{"bare_window.exe", program_dir() / "bare_window.exe", L"BareWindow"};
  const Target bare_d2d{"bare_d2d_window.exe", program_dir() / "bare_d2d_window.exe",
                        L"BareD2DWindow"};
  const Target varnel{"Varnel.exe", program_dir() / "Varnel.exe", L"VarnelWindow", true};

  // One start of each beforehand, so that none pays for loading DLLs from a cold disk.
  for (const Target* baseline : {&bare_gdi, &bare_d2d}) {
    if (auto warm = run_in_fresh_home(*baseline, 0s); !warm) {
      std::fprintf(stderr, "%s\n", warm.error().to_string().c_str());
      return 1;
    }
  }
  std::optional<Error> varnel_failed;
  if (auto warm = run_in_fresh_home(varnel, 0s); !warm)
    varnel_failed = std::move(warm).error();

  // Taken in turns, so that a change in the machine's load falls on all alike.
  std::vector<Figures> gdi_runs, d2d_runs, varnel_runs;
  for (long i = 0; i < *runs; ++i) {
    for (auto [target, out] : {std::pair{&bare_gdi, &gdi_runs}, std::pair{&bare_d2d, &d2d_runs}}) {
      auto figures = run_in_fresh_home(*target, idle);
      if (!figures) {
        std::fprintf(stderr, "%s\n", figures.error().to_string().c_str());
        return 1;
      }
      out->push_back(*figures);
    }
    if (varnel_failed)
      continue;
    auto v = run_in_fresh_home(varnel, idle);
    if (!v)
      varnel_failed = std::move(v).error();
    else
      varnel_runs.push_back(*v);
  }

  std::printf(
      "window: Varnel.exe against a bare GDI and a bare Direct2D window, median of %ld, %ld s "
      "idle\n",
      *runs, *idle_s);
  const auto line = [&](const std::string& label, const char* unit, double Figures::*member) {
    std::optional<std::vector<double>> v;
    if (!varnel_failed)
      v = pick(varnel_runs, member);
    print_line(label, unit, pick(gdi_runs, member), pick(d2d_runs, member), v);
  };
  line("first paint", "ms", &Figures::paint_ms);
  line("private memory", "MiB", &Figures::private_mib);
  line(fmt::format("CPU over {} s idle", *idle_s), "ms", &Figures::idle_cpu_ms);
  if (varnel_failed) {
    std::printf("  Varnel.exe could not be measured: %s\n", varnel_failed->to_string().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  return varnel::run(argc, argv);
}
