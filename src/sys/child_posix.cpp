// Child processes on POSIX: fork and exec with three pipes, every one of our ends close-on-exec,
// the child asking for SIGKILL when its parent goes (which posix_spawn cannot ask for), and
// run_captured as one poll loop, so that a deadline bounds it even when a grandchild holds a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "sys/child.h"
#include "sys/child_limits.h"
#include "sys/error.h"
#include "sys/fs.h"

extern char** environ;

namespace varnel::sys {

namespace {

using namespace child_detail;

// A pipe has no MSG_NOSIGNAL: writing to a child that has already exited raises SIGPIPE, whose
// default action ends the whole program for what is an ordinary, reportable failure. Ignored, the
// write fails with EPIPE instead. The disposition is process-wide, so it is set once, before the
// first child exists; the rest of the program checks every write anyway. Children get the default
// back before their exec, since an ignored signal would survive it.
void ignore_sigpipe() {
  static const bool done = [] {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
  }();
  (void)done;
}

// With one of our own standard streams closed, a new pipe can land on 0, 1 or 2, and dup2-ing one
// stream into place would overwrite the source of another; keep every end above them.
Status lift_above_stdio(Pipe& pipe) {
  if (pipe.native() > 2)
    return {};
  const int fd = ::fcntl(static_cast<int>(pipe.native()), F_DUPFD_CLOEXEC, 3);
  if (fd < 0)
    return last_os_error();
  pipe = Pipe(fd);
  return {};
}

// Close-on-exec from the start (pipe2, not pipe + fcntl): another thread spawning at the same
// moment must not carry our ends into its child, or our reader never sees end of file. Only the
// copies dup2 puts on 0, 1 and 2 in the child lose the flag.
Status make_pipe(Pipe& read_end, Pipe& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return last_os_error();
  read_end = Pipe(fds[0]);
  write_end = Pipe(fds[1]);
  if (auto s = lift_above_stdio(read_end); !s)
    return s;
  return lift_above_stdio(write_end);
}

bool valid_env_entry(const std::string& name, const std::string& value) {
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         value.find('\0') == std::string::npos;
}

int exit_code_from(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  // The shell's convention, so that a killed child reads the same here as in a terminal.
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

// What the new process does between fork and exec, everything prepared before the fork. Only
// async-signal-safe calls may run here: another thread of ours may have held the allocator's
// lock at the moment of the fork. A failure goes to the parent as its errno on `report`, whose
// close-on-exec end closes unwritten when the exec succeeds.
struct Launch {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // none: ours
  int stdio[3];     // what becomes 0, 1 and 2; -1 keeps ours
  pid_t parent;     // whose end is ours too; 0 when we may outlive it
  int report;
};

[[noreturn]] void fail_launch(int report) {
  const int error = errno;
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void launch_child(const Launch& launch) {
  if (launch.parent != 0) {
    // The signal comes when the thread that forked us ends, not only the process: the owner of a
    // child keeps it in the thread that started it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
      fail_launch(launch.report);
    // A parent that died before the line above has handed us to another process already, and
    // no signal will come for it.
    if (::getppid() != launch.parent)
      ::_exit(127);
  }
  // The forking thread's blocked signals would carry over, and an ignored SIGPIPE would survive
  // the exec.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaults, nullptr);
  // Our ends are all above 2 (lift_above_stdio), so no dup2 overwrites the source of another;
  // the copies on 0, 1 and 2 lose close-on-exec.
  for (int fd = 0; fd < 3; ++fd) {
    if (launch.stdio[fd] >= 0 && ::dup2(launch.stdio[fd], fd) < 0)
      fail_launch(launch.report);
  }
  if (launch.cwd && ::chdir(launch.cwd) != 0)
    fail_launch(launch.report);
  ::execve(launch.program, launch.argv, launch.envp);
  fail_launch(launch.report);
}

// Starts the child and waits until it has either run `exec` or failed before that; the errno of
// the failure.
Result<pid_t> fork_and_exec(Launch launch) {
  Pipe report_in;
  Pipe report_out;
  // Above 2 like the others, so that the child's dup2 cannot overwrite it.
  if (auto s = make_pipe(report_in, report_out); !s)
    return std::move(s).error();
  launch.report = static_cast<int>(report_out.native());
  const pid_t pid = ::fork();
  if (pid == 0)
    launch_child(launch);
  const int fork_error = errno;
  report_out.close();
  if (pid < 0)
    return os_error(static_cast<unsigned long>(fork_error));
  int error = 0;
  auto n = report_in.read(reinterpret_cast<char*>(&error), sizeof error);
  if (!n || *n == 0)
    return pid;
  // The child ended before its program ran: reap it here, it never becomes anyone's Child.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return os_error(static_cast<unsigned long>(error));
}

}  // namespace

// ---- Pipe

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

Result<std::size_t> Pipe::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_), buffer, size);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return last_os_error();
  }
}

Status Pipe::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Pipe::close() noexcept {
  // Not retried on EINTR: Linux releases the descriptor even then, and a retry could close a
  // descriptor another thread has just been given.
  if (native_ != -1)
    ::close(static_cast<int>(std::exchange(native_, -1)));
}

// ---- Child

struct Child::State {
  pid_t pid = -1;
  Pipe in;
  Pipe out;
  Pipe err;
  // Guards exit_code against terminate(): once the child is reaped its pid may be reused, so no
  // signal may be sent after that.
  std::mutex mutex;
  std::optional<int> exit_code;

  std::optional<int> try_reap() {
    std::lock_guard lock(mutex);
    if (!exit_code) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid) {
        exit_code = exit_code_from(status);
      } else if (r < 0) {
        // ECHILD: the child was reaped behind our back (SIGCHLD set to SIG_IGN); its code is lost.
        exit_code = -1;
      }
    }
    return exit_code;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) {
      terminate();
      wait();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_) {
    terminate();
    wait();
  }
}

Result<Child> Child::spawn(const ChildOptions& options) {
  const auto failed = [&](Error cause) {
    return Error(fmt::format(kSpawnFailed, path_text(options.program)), std::move(cause));
  };
  ignore_sigpipe();

  // A relative program would otherwise be looked up after the child's chdir.
  std::error_code ec;
  const auto program = std::filesystem::absolute(options.program, ec);
  if (ec)
    return failed(os_error(ec));

  std::vector<std::string> arg_text;
  arg_text.reserve(options.args.size() + 1);
  arg_text.push_back(options.program.string());
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& [name, value] : *options.env) {
      if (!valid_env_entry(name, value))
        return failed(os_error(EINVAL));
      env_text.push_back(name + "=" + value);
    }
    for (auto& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  auto state = std::make_unique<State>();
  Pipe child_in;
  Pipe child_out;
  Pipe child_err;
  if (!options.inherit_stdin) {
    if (auto s = make_pipe(child_in, state->in); !s)
      return failed(std::move(s).error());
  }
  if (!options.inherit_stdout) {
    if (auto s = make_pipe(state->out, child_out); !s)
      return failed(std::move(s).error());
  }
  if (!options.inherit_stderr) {
    if (auto s = make_pipe(state->err, child_err); !s)
      return failed(std::move(s).error());
  }

  // An inherited stream needs no dup2: our own 0, 1 and 2 are not close-on-exec.
  const std::string cwd = options.cwd ? options.cwd->native() : std::string();
  Launch launch = {program.c_str(),
                   argv.data(),
                   options.env ? envp.data() : environ,
                   options.cwd ? cwd.c_str() : nullptr,
                   {static_cast<int>(child_in.native()), static_cast<int>(child_out.native()),
                    static_cast<int>(child_err.native())},
                   options.outlive_us ? 0 : ::getpid(),
                   -1};
  // A failed exec (missing program, no permission) arrives here as the child's errno.
  auto pid = fork_and_exec(launch);
  if (!pid)
    return failed(std::move(pid).error());
  state->pid = *pid;
  return Child(std::move(state));
}

std::uint32_t Child::pid() const {
  return static_cast<std::uint32_t>(state_->pid);
}

Pipe& Child::in() {
  return state_->in;
}

Pipe& Child::out() {
  return state_->out;
}

Pipe& Child::err() {
  return state_->err;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  // No waitpid with a timeout exists. A pidfd becomes readable when the child ends, so the wait
  // sees the end at once (a client waits for every app-server child it is done with to exit);
  // opened before the first look, it cannot name another process that took over a reaped pid.
  // Without one (Linux before 5.3) poll with a pause that grows, so a quick child is seen within
  // a millisecond and a slow one costs few wake-ups.
  const auto deadline = deadline_after(timeout);
  Pipe pidfd(::syscall(SYS_pidfd_open, state_->pid, 0));  // a Pipe owns any descriptor
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (auto code = state_->try_reap())
      return code;
    const auto now = Clock::now();
    if (now >= deadline)
      return std::nullopt;
    if (pidfd.is_open()) {
      pollfd ended = {static_cast<int>(pidfd.native()), POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      ::poll(&ended, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

int Child::wait() {
  // Block without reaping (WNOWAIT), then reap under the lock, so that terminate() on another
  // thread never signals a pid that has been reaped and handed to someone else.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  return state_->try_reap().value_or(-1);
}

void Child::terminate() noexcept {
  std::lock_guard lock(state_->mutex);
  if (!state_->exit_code)
    ::kill(state_->pid, SIGKILL);
}

// ---- run_captured

Result<Captured> run_captured(const ChildOptions& options,
                              std::string_view input,
                              std::chrono::milliseconds timeout) {
  const auto deadline = deadline_after(timeout);
  auto spawned = Child::spawn(options);
  if (!spawned)
    return std::move(spawned).error();
  // Every way out below that is not success leaves the child to its destructor, which kills and
  // reaps it.
  Child child = std::move(*spawned);
  const std::string name = path_text(options.program);

  Captured result;
  Pipe& in = child.in();
  if (input.empty()) {
    in.close();
  } else {
    // Non-blocking, so that a child that stops reading cannot stall the loop that drains its
    // output.
    const int fd = static_cast<int>(in.native());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
      return Error(fmt::format(kPipeFailed, name), last_os_error());
  }

  struct Source {
    Pipe* pipe;
    std::string* sink;
  };
  const Source sources[] = {{&child.out(), &result.out}, {&child.err(), &result.err}};
  std::string buffer(kChunk, '\0');
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    if (in.is_open())
      fds[count++] = {static_cast<int>(in.native()), POLLOUT, 0};
    for (const auto& source : sources) {
      if (source.pipe->is_open())
        fds[count++] = {static_cast<int>(source.pipe->native()), POLLIN, 0};
    }
    if (count == 0)
      break;

    const auto now = Clock::now();
    if (now >= deadline)
      return Error(fmt::format(kTimedOut, name));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return Error(fmt::format(kPipeFailed, name), last_os_error());
    }

    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0)
        continue;
      if (in.is_open() && fds[i].fd == in.native()) {
        const ssize_t n = ::write(fds[i].fd, input.data(), std::min(input.size(), kChunk));
        if (n > 0) {
          input.remove_prefix(static_cast<std::size_t>(n));
          if (input.empty())
            in.close();
        } else if (errno == EPIPE) {
          // The child ended or closed its input without reading everything; its exit code says
          // whether that was a failure.
          in.close();
        } else if (errno != EAGAIN && errno != EINTR) {
          return Error(fmt::format(kPipeFailed, name), last_os_error());
        }
        continue;
      }
      for (const auto& source : sources) {
        if (!source.pipe->is_open() || fds[i].fd != source.pipe->native())
          continue;
        auto n = source.pipe->read(buffer.data(), buffer.size());
        if (!n)
          return Error(fmt::format(kPipeFailed, name), std::move(n).error());
        if (*n == 0) {
          source.pipe->close();
        } else {
          if (source.sink->size() + *n > kMaxCaptured)
            return Error(fmt::format(kOutputTooLarge, name));
          source.sink->append(buffer.data(), *n);
        }
      }
    }
  }

  const auto code = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - Clock::now(), Clock::duration::zero())));
  if (!code)
    return Error(fmt::format(kTimedOut, name));
  result.exit_code = *code;
  return result;
}

}  // namespace varnel::sys
