// Child processes on POSIX: posix_spawn with three pipes, every one of our ends close-on-exec, and
// run_captured as one poll loop, so that a deadline bounds it even when a grandchild holds a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
// back at spawn (POSIX_SPAWN_SETSIGDEF), since an ignored signal would survive exec.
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

class SpawnActions {
 public:
  SpawnActions() {
    rc_ = ::posix_spawn_file_actions_init(&actions_);
    initialised_ = rc_ == 0;
  }
  ~SpawnActions() {
    if (initialised_)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  int dup2(const Pipe& from, int to) {
    if (rc_ == 0)
      rc_ = ::posix_spawn_file_actions_adddup2(&actions_, static_cast<int>(from.native()), to);
    return rc_;
  }
  // A glibc extension (2.29 and later, standardised in POSIX.1-2024 without the suffix). The
  // alternative, chdir in the parent around the spawn, would race every other thread's relative
  // paths.
  int chdir(const std::filesystem::path& dir) {
    if (rc_ == 0)
      rc_ = ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
    return rc_;
  }
  int status() const { return rc_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int rc_ = 0;
  bool initialised_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    rc_ = ::posix_spawnattr_init(&attr_);
    initialised_ = rc_ == 0;
    // Start the child with nothing blocked (the spawning thread's mask would otherwise carry
    // over) and SIGPIPE back at its default.
    sigset_t none;
    sigset_t pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    if (rc_ == 0)
      rc_ = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc_ == 0)
      rc_ = ::posix_spawnattr_setsigdefault(&attr_, &pipe_signal);
    if (rc_ == 0)
      rc_ = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() {
    if (initialised_)
      ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int status() const { return rc_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_ = 0;
  bool initialised_ = false;
};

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

  // An inherited stream needs no action: our own 0, 1 and 2 are not close-on-exec.
  SpawnActions actions;
  if (child_in.is_open())
    actions.dup2(child_in, STDIN_FILENO);
  if (child_out.is_open())
    actions.dup2(child_out, STDOUT_FILENO);
  if (child_err.is_open())
    actions.dup2(child_err, STDERR_FILENO);
  if (options.cwd)
    actions.chdir(*options.cwd);
  if (actions.status() != 0)
    return failed(os_error(static_cast<unsigned long>(actions.status())));
  SpawnAttributes attributes;
  if (attributes.status() != 0)
    return failed(os_error(static_cast<unsigned long>(attributes.status())));

  // posix_spawn reports a failed exec (missing program, no permission) through its result.
  const int rc = ::posix_spawn(&state->pid, program.c_str(), actions.get(), attributes.get(),
                               argv.data(), options.env ? envp.data() : environ);
  if (rc != 0)
    return failed(os_error(static_cast<unsigned long>(rc)));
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
  // No waitpid with a timeout exists; poll with a pause that grows, so a quick child is seen
  // within a millisecond and a slow one costs few wake-ups.
  const auto deadline = deadline_after(timeout);
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (auto code = state_->try_reap())
      return code;
    const auto now = Clock::now();
    if (now >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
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
