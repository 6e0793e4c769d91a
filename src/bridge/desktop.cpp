/*
 * Finds the desktop app's executable, tells which processes run it, closes them and starts it
 * again with a chosen environment. locate_desktop tries an environment override first, then the
 * Store package queried through PowerShell and read by parse_store_answer, then two folders under
 * LOCALAPPDATA. running_desktop matches a process snapshot against the executable path.
 * close_desktop first asks the processes to close, then forces them through taskkill or
 * kill_process, polling running_desktop after each step. relaunch_desktop starts the executable
 * detached with desktop_environment's variables and polls until a process appears, and
 * run_desktop_command prints the same findings to the console.
 */
#include "bridge/desktop.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "store/codex.h"
#include "sys/desktop_app.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/processes.h"
#include "sys/system_tool.h"

namespace varnel {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kGivenExeMissing[] = "指定的 Codex Desktop 不存在";
constexpr char kPowershellFailed[] = "无法调用 powershell 查询 Store 版 Codex";
constexpr char kStoreAnswerUnreadable[] = "解析 Codex Desktop 安装信息失败";
constexpr char kStoreAnswerWithoutExe[] = "安装信息里缺少可执行文件路径";
constexpr char kNotFound[] = "没有找到 Codex Desktop。请先安装 Codex Desktop 再切换账号。";
constexpr char kTrayLine[] = "  Codex Desktop 只是缩到了托盘，正在结束后台进程…\n";
constexpr char kTaskkillFailed[] = "无法调用 taskkill";
constexpr char kCannotClose[] = "无法结束 Codex Desktop。请从托盘手动退出后重试（账号未改动）。";
constexpr char kCannotStart[] = "无法启动 Codex Desktop：{}";
constexpr char kDidNotStart[] = "Codex Desktop 15 秒内没有启动，账号未改动";
constexpr char kNoEnvironment[] = "无法读取当前环境变量";

// Reads the manifest of the OpenAI.Codex package: its first application's executable and ID.
// Exit code 3 means no package is installed.
constexpr char kStoreQuery[] =
    "\n"
    "[Console]::OutputEncoding = [Text.UTF8Encoding]::new($false)\n"
    "$p = Get-AppxPackage -Name OpenAI.Codex | Select-Object -First 1\n"
    "if (-not $p) { exit 3 }\n"
    "[xml]$m = Get-Content -LiteralPath (Join-Path $p.InstallLocation 'AppxManifest.xml')\n"
    "$a = @($m.Package.Applications.Application)[0]\n"
    "@{ executable = (Join-Path $p.InstallLocation $a.Executable); appId = ($p.PackageFamilyName "
    "+ '!' + $a.Id) } | ConvertTo-Json -Compress\n";

// Desktop needs a few seconds to save its state once asked to close; its renderer processes and
// back end go with it. The budgets count whole seconds, so each phase runs a little under a
// second longer than its number says.
constexpr std::int64_t kGracefulSeconds = 7;
// Budget for the processes to vanish after forced termination, counted like kGracefulSeconds.
constexpr std::int64_t kForcedSeconds = 9;
constexpr std::int64_t kStartSeconds = 15;
constexpr auto kClosePoll = 200ms;
constexpr auto kStartPoll = 250ms;
constexpr auto kTaskkillTimeout = 30s;

// Truncates toward zero, so 0.9 s elapsed counts as 0.
std::int64_t whole_seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Polls until no instance runs, for as long as `budget` whole seconds have not passed.
bool wait_until_gone(const fs::path& exe, std::int64_t budget) {
  const auto start = Clock::now();
  // Because of `<=`, polling goes on while the count equals budget: a budget of 7 runs until just
  // under 8 s. The first check comes only after one 200 ms sleep.
  while (whole_seconds_since(start) <= budget) {
    std::this_thread::sleep_for(kClosePoll);
    if (running_desktop(exe).empty())
      return true;
  }
  return false;
}

// Only ASCII letters change, so bytes of multibyte UTF-8 names stay as they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Result<std::optional<DesktopInstall>> parse_store_answer(int exit_code, std::string_view output) {
  const std::string text = utf8_lossy(output);
  const std::string_view answer = trim(text);
  // A nonzero exit (3 when no package exists) or empty output means not installed rather than an
  // error.
  if (exit_code != 0 || answer.empty())
    return std::optional<DesktopInstall>();
  auto parsed = parse_json(answer);
  // Output that is present but not a JSON object is an error, not an absence.
  if (!parsed || !parsed->is_object())
    return Error(kStoreAnswerUnreadable);
  const auto exe = parsed->find("executable");
  if (exe == parsed->end() || !exe->is_string())
    return Error(kStoreAnswerWithoutExe);
  DesktopInstall install{sys::path_from_utf8(exe->get<std::string>()), std::nullopt};
  // appId is optional; without it the install carries no app ID.
  if (const auto app_id = parsed->find("appId"); app_id != parsed->end() && app_id->is_string())
    install.app_id = app_id->get<std::string>();
  return std::optional<DesktopInstall>(std::move(install));
}

Result<DesktopInstall> locate_desktop(const EnvLookup& env) {
  // The override wins outright: if the named file is missing, an error is returned without trying
  // the other places.
  if (const auto given = env("VARNEL_DESKTOP_EXE")) {
    const auto exe = sys::path_from_utf8(*given);
    if (!is_file(exe))
      return Error(kGivenExeMissing);
    return DesktopInstall{exe, std::nullopt};
  }
  if (sys::has_store_packages()) {
    auto ran = run_powershell(kStoreQuery);
    if (!ran)
      return Error(kPowershellFailed, std::move(ran).error());
    auto found = parse_store_answer(ran->exit_code, ran->out);
    // A query failure ends the whole search instead of falling through to the folders.
    if (!found)
      return std::move(found).error();
    // A package whose executable is gone (a half-finished update) counts as no package.
    if (*found && is_file((*found)->exe))
      return std::move(**found);
  }
  // The two folders are tried in order, and the first regular file found wins.
  if (const auto local = env("LOCALAPPDATA")) {
    const auto base = sys::path_from_utf8(*local);
    for (const auto& exe :
         {base / "Programs" / "Codex" / "Codex.exe", base / "OpenAI" / "Codex" / "Codex.exe"}) {
      if (is_file(exe))
        return DesktopInstall{exe, std::nullopt};
    }
  }
  return Error(kNotFound);
}

Result<DesktopInstall> locate_desktop() {
  return locate_desktop([](const std::string& name) { return sys::get_env(name); });
}

std::vector<DesktopProcess> desktop_processes(
    const std::map<std::uint32_t, std::optional<fs::path>>& snapshot,
    const fs::path& exe) {
  // Paths are compared as text ignoring ASCII case, with no canonicalisation; a process whose path
  // could not be read never matches.
  const std::string wanted = sys::path_text(exe);
  std::vector<DesktopProcess> out;
  for (const auto& [pid, path] : snapshot) {
    if (path && ascii_iequals(sys::path_text(*path), wanted))
      out.push_back({pid, *path});
  }
  return out;
}

std::vector<DesktopProcess> running_desktop(const fs::path& exe) {
  return desktop_processes(sys::process_snapshot(), exe);
}

Status close_desktop(const fs::path& exe, const TextWriter& out) {
  const auto running = running_desktop(exe);
  if (running.empty())
    return {};
  std::vector<std::uint32_t> pids;
  for (const auto& process : running)
    pids.push_back(process.pid);

  // If ask_to_close fails, the graceful wait is skipped and forcing starts at once.
  if (sys::ask_to_close(pids) && wait_until_gone(exe, kGracefulSeconds))
    return {};

  // Printed on every platform, so that the console shows the same steps wherever it runs.
  out(kTrayLine);
  for (const auto pid : pids) {
    // /T also ends the process's child tree, and /F forces the termination.
    if (sys::force_end_through_taskkill()) {
      // taskkill's own verdict is not needed: the process list below is the judge.
      auto ran = run_system_tool("taskkill.exe", {"/PID", std::to_string(pid), "/T", "/F"}, {},
                                 kTaskkillTimeout);
      // A taskkill that cannot be launched aborts at once, leaving the remaining PIDs untouched.
      if (!ran)
        return Error(kTaskkillFailed, std::move(ran).error());
    } else {
      sys::kill_process(pid);
    }
  }
  // Success is judged only by whether the process list is empty within the forced budget.
  if (wait_until_gone(exe, kForcedSeconds))
    return {};
  return Error(kCannotClose);
}

sys::Environment desktop_environment(const sys::Environment& inherited,
                                     const fs::path& cli_path,
                                     const fs::path& codex_home) {
  // Inherited settings are stripped before the two variables are added. The stable sort on
  // uppercased names keeps equal names, such as "Path" and "PATH", in their existing order.
  auto env = environment_without_codex_settings(inherited);
  env.emplace_back("CODEX_CLI_PATH", sys::path_text(cli_path));
  env.emplace_back("CODEX_HOME", sys::path_text(codex_home));
  std::stable_sort(env.begin(), env.end(), [](const auto& a, const auto& b) {
    return ascii_upper(a.first) < ascii_upper(b.first);
  });
  return env;
}

Status relaunch_desktop(const fs::path& exe, const fs::path& cli_path, const fs::path& codex_home) {
  // Every process has variables (PATH, SystemRoot, the profile folders); none means the block
  // could not be read, and a Desktop started with only our two would not find its own files.
  const auto inherited = sys::environment();
  if (inherited.empty())
    return Error(fmt::format(kCannotStart, kNoEnvironment));
  const auto env = desktop_environment(inherited, cli_path, codex_home);
  if (auto started = sys::start_detached(exe, env); !started)
    return Error(fmt::format(kCannotStart, started.error().to_string()));
  const auto start = Clock::now();
  // Uses `<`, so the limit is 15 whole seconds, and the check runs before the first sleep.
  while (whole_seconds_since(start) < kStartSeconds) {
    if (!running_desktop(exe).empty())
      return {};
    std::this_thread::sleep_for(kStartPoll);
  }
  return Error(kDidNotStart);
}

Status run_desktop_command(const TextWriter& out) {
  const auto install = locate_desktop();
  // Failing to find the app is printed, and the command still succeeds.
  if (!install) {
    out(fmt::format("未定位到 Codex Desktop：{}\n", install.error().to_string()));
    return {};
  }
  out(fmt::format("可执行文件 : {}\n", sys::path_text(install->exe)));
  // Only a Store install has an app ID; any other install prints the placeholder.
  out(fmt::format("AUMID      : {}\n", install->app_id.value_or("（不是 Store 安装）")));
  const auto running = running_desktop(install->exe);
  if (running.empty()) {
    out("运行状态   : 未运行\n");
    return {};
  }
  out("运行状态   : 运行中\n");
  for (const auto& process : running)
    out(fmt::format("  pid {}  {}\n", process.pid, sys::path_text(process.path)));
  return {};
}

}  // namespace varnel
