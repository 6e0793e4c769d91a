// A small real program for the child-process tests; standalone, so that it shows only what the
// operating system handed it. The first argument picks what it does:
//   echo [err]      copies standard input to standard output (or error) until end of file
//   exit N          exits with code N
//   env NAME...     prints each variable's value on its own line, or "<unset>"
//   args ARG...     prints each following argument, each ended by a NUL byte
//   sleep MS        sleeps, then exits 0
//   orphan MS       starts a copy of itself that sleeps MS holding our standard streams; exits 0
//   cwd             prints the current directory
//   lock NAME MS    takes the named lock as the program does, prints "locked", holds it for MS
//   --apply-update  sleeps 60 s: copied in as an updater, one that never gets ready
//   pe-image PATH MAJOR MINOR BUILD  writes the smallest executable image of that file version
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
// windows.h first: shellapi.h depends on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "support/pe_image.h"

namespace {

#ifdef _WIN32
std::string to_utf8(const std::wstring& wide) {
  if (wide.empty())
    return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring to_wide(const std::string& utf8) {
  if (utf8.empty())
    return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The arguments as the wide command line carries them; the narrow argv would have gone through
// the ANSI code page.
std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<std::string> env(const std::string& name) {
  const std::wstring wname = to_wide(name);
  SetLastError(ERROR_SUCCESS);
  std::wstring value(32767, L'\0');
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), 32767);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
    return std::nullopt;
  value.resize(n);
  return to_utf8(value);
}

std::string current_dir() {
  std::wstring dir(32767, L'\0');
  dir.resize(GetCurrentDirectoryW(32767, dir.data()));
  return to_utf8(dir);
}

int orphan(const std::string& ms) {
  std::wstring self(32767, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), 32767));
  std::wstring command = L"\"" + self + L"\" sleep " + to_wide(ms);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return 2;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

// The mutex stays ours until the process ends; a killed holder leaves it abandoned.
bool take_lock(const std::string& name) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, to_wide(name).c_str());
  if (!mutex)
    return false;
  const DWORD wait = WaitForSingleObject(mutex, 0);
  return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}
#else
std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value)
    return std::nullopt;
  return std::string(value);
}

std::string current_dir() {
  std::string dir(4096, '\0');
  if (!getcwd(dir.data(), dir.size()))
    return {};
  dir.resize(std::char_traits<char>::length(dir.c_str()));
  return dir;
}

int orphan(const std::string& ms) {
  const pid_t pid = fork();
  if (pid < 0)
    return 2;
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
    _exit(0);
  }
  return 0;
}

// The file the program locks: in $XDG_RUNTIME_DIR (the tests always set it), named after the
// part of the name after the last backslash. The descriptor stays open until the process ends.
bool take_lock(const std::string& name) {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  if (!folder)
    return false;
  const std::string path = std::string(folder) + "/" + name.substr(name.rfind('\\') + 1);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
}
#endif

void put(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2)
    return 100;
  const std::string& mode = args[1];

  if (mode == "echo") {
    std::FILE* sink = args.size() > 2 && args[2] == "err" ? stderr : stdout;
    char buffer[16384];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0)
      std::fwrite(buffer, 1, n, sink);
    return 0;
  }
  if (mode == "exit" && args.size() > 2)
    return std::stoi(args[2]);
  if (mode == "env") {
    for (std::size_t i = 2; i < args.size(); ++i)
      put(stdout, env(args[i]).value_or("<unset>") + "\n");
    return 0;
  }
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i)
      put(stdout, args[i] + '\0');
    return 0;
  }
  if (mode == "sleep" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[2])));
    return 0;
  }
  if (mode == "orphan" && args.size() > 2)
    return orphan(args[2]);
  if (mode == "lock" && args.size() > 3) {
    if (!take_lock(args[2]))
      return 3;
    put(stdout, "locked\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[3])));
    return 0;
  }
  if (mode == "--apply-update") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (mode == "pe-image" && args.size() > 5) {
    const auto part = [&](std::size_t i) { return static_cast<std::uint16_t>(std::stoi(args[i])); };
    const std::string image = varnel::test::pe_image(part(3), part(4), part(5), 0);
    std::FILE* file = std::fopen(args[2].c_str(), "wb");
    if (!file)
      return 2;
    const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    return std::fclose(file) == 0 && written ? 0 : 2;
  }
  if (mode == "cwd") {
    put(stdout, current_dir());
    return 0;
  }
  return 100;
}
