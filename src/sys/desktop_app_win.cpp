#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "sys/desktop_app.h"
#include "sys/error.h"
#include "sys/win_util.h"

namespace varnel::sys {

namespace {

using WindowList = std::vector<std::pair<DWORD, HWND>>;

BOOL CALLBACK collect_visible(HWND window, LPARAM param) {
  if (!IsWindowVisible(window))
    return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != 0)
    reinterpret_cast<WindowList*>(param)->emplace_back(pid, window);
  return TRUE;
}

}  // namespace

bool ask_to_close(const std::vector<std::uint32_t>& pids) {
  WindowList windows;
  EnumWindows(collect_visible, reinterpret_cast<LPARAM>(&windows));
  bool asked = false;
  for (const auto& [pid, window] : windows) {
    if (std::find(pids.begin(), pids.end(), pid) == pids.end())
      continue;
    // A window that went away since the listing is simply not asked.
    PostMessageW(window, WM_CLOSE, 0, 0);
    asked = true;
  }
  return asked;
}

bool kill_process(std::uint32_t pid) {
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process && TerminateProcess(process.get(), 1);
}

bool force_end_through_taskkill() {
  return true;
}

bool has_store_packages() {
  return true;
}

Status start_detached(const std::filesystem::path& program, const Environment& env) {
  std::wstring block;
  for (const auto& [name, value] : env)
    block += widen(name) + L'=' + widen(value) + L'\0';
  if (block.empty())
    block += L'\0';
  block += L'\0';
  // CreateProcessW may write into the command line, so it needs its own buffer.
  std::wstring command = L"\"" + program.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag Windows hands a GUI child our own standard handles even though nothing is
  // inherited, and Codex Desktop would hold our output pipe open for as long as it runs: a script
  // reading `varnel switch` would wait for Desktop to exit. Null handles give it none.
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                      &startup, &info)) {
    return last_os_error();
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace varnel::sys
