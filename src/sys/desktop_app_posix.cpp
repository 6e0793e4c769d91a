#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "sys/desktop_app.h"
#include "sys/error.h"

namespace varnel::sys {

namespace {

// Between fork and exec only async-signal-safe calls may run: another thread of ours may have
// held the allocator's lock at the moment of the fork. Everything else is prepared before it.
[[noreturn]] void exec_grandchild(const char* program,
                                  char* const argv[],
                                  char* const envp[],
                                  int null_fd,
                                  int report_fd,
                                  long max_fd) {
  // Our standard streams are often a test runner's or a terminal's pipes; holding them would keep
  // whoever reads them waiting for as long as Desktop runs.
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  // Nothing else of ours may survive the exec. The report pipe is close-on-exec already, so its
  // end at exec is the parent's sign of success.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (long fd = 3; fd < max_fd; ++fd)
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  // Ignored signals and the blocked mask survive exec; a handler does not.
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number)
    ::sigaction(number, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  const int error = errno;
  [[maybe_unused]] auto written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

bool ask_to_close(const std::vector<std::uint32_t>& pids) {
  bool asked = false;
  for (const auto pid : pids)
    asked = ::kill(static_cast<pid_t>(pid), SIGTERM) == 0 || asked;
  return asked;
}

bool kill_process(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool force_end_through_taskkill() {
  return false;
}

bool has_store_packages() {
  return false;
}

Status start_detached(const std::filesystem::path& program, const Environment& env) {
  std::string path = program.native();
  char* const argv[] = {path.data(), nullptr};
  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const auto& [name, value] : env)
    env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536)
    max_fd = 65536;

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0)
    return last_os_error();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const Error error = last_os_error();
    ::close(null_fd);
    return error;
  }
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The middle child exits at once, so the grandchild is adopted by init (or the nearest
    // subreaper) and never becomes our zombie.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0)
      exec_grandchild(path.c_str(), argv, envp.data(), null_fd, report[1], max_fd);
    if (grandchild < 0) {
      const int error = errno;
      [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
    }
    ::_exit(0);
  }
  const int fork_error = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (middle < 0) {
    ::close(report[0]);
    return os_error(static_cast<unsigned long>(fork_error));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file without a word: the program is running.
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error))
    return os_error(static_cast<unsigned long>(error));
  return {};
}

}  // namespace varnel::sys
