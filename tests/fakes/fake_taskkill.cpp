// fake_taskkill: stands in for taskkill.exe, whose Wine version rejects /T. It understands what
// Varnel runs, "/PID n /T /F": it ends the process and, with /T, every process below it, as
// Windows' taskkill does. Options are matched ignoring case; anything else is an error (exit 1).
//
// Environment:
//   VARNEL_FAKE_TASKKILL_RECORD   file to which each run appends one line: its arguments, joined
//                                 by single spaces
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

// shellapi.h needs windows.h first.
#include <shellapi.h>

namespace {

bool same_option(const wchar_t* arg, const wchar_t* option) {
  return CompareStringOrdinal(arg, -1, option, -1, TRUE) == CSTR_EQUAL;
}

void record(int count, wchar_t** args) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"VARNEL_FAKE_TASKKILL_RECORD", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH)
    return;
  std::wstring line;
  for (int i = 1; i < count; ++i) {
    if (i > 1)
      line += L' ';
    line += args[i];
  }
  line += L'\n';
  FILE* file = _wfopen(path, L"ab");
  if (!file)
    return;
  // The arguments are ASCII: options and a number.
  for (const wchar_t c : line)
    std::fputc(static_cast<char>(c), file);
  std::fclose(file);
}

// The process and, with `tree`, its descendants, parents first.
std::vector<DWORD> targets(DWORD root, bool tree) {
  std::vector<DWORD> out{root};
  if (!tree)
    return out;
  std::vector<std::pair<DWORD, DWORD>> links;  // (pid, parent)
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    links.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  }
  CloseHandle(snapshot);
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, parent] : links) {
      if (parent == out[i] && pid != out[i])
        out.push_back(pid);
    }
  }
  return out;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  record(count, args);
  DWORD pid = 0;
  bool tree = false;
  for (int i = 1; i < count; ++i) {
    if (same_option(args[i], L"/PID") && i + 1 < count) {
      pid = static_cast<DWORD>(std::wcstoul(args[++i], nullptr, 10));
    } else if (same_option(args[i], L"/T")) {
      tree = true;
    } else if (!same_option(args[i], L"/F")) {
      std::fprintf(stderr, "fake_taskkill: unknown option\n");
      return 1;
    }
  }
  LocalFree(args);
  if (pid == 0)
    return 1;
  int failed = 0;
  for (const DWORD target : targets(pid, tree)) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, target);
    if (!process || !TerminateProcess(process, 1))
      failed = 128;
    if (process)
      CloseHandle(process);
  }
  return failed;
}
