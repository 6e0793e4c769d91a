// Child processes on Windows: CreateProcessW with three anonymous pipes whose child ends are passed
// through an explicit handle list, a job that ends the children with us, and run_captured on one
// thread per stream, because an anonymous pipe can be neither waited on nor read with a timeout.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "sys/child.h"
#include "sys/child_limits.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/win_util.h"

namespace varnel::sys {

namespace {

using namespace child_detail;

constexpr DWORD kPipeBuffer = 64u << 10;
// The exit code a terminated child reports.
constexpr UINT kTerminatedExitCode = 1;

HANDLE handle_of(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

// A child takes its parent's process error mode (a thread's own mode is not passed on), so the
// "missing DLL" and crash boxes can only be kept from children by setting it for the whole
// process. Varnel is better off without them too: no one may be at the screen to click them away,
// and a failure here is reported as an error anyway.
void suppress_error_dialogs() {
  static const bool done = [] {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
    return true;
  }();
  (void)done;
}

// The job of every child that ends with us. Its handle is neither closed nor inherited: when this
// process ends, however it ends, the system closes the handle and the job kills what is left in
// it, the children's own children included. A grandchild may still leave it on purpose
// (CREATE_BREAKAWAY_FROM_JOB, as some programs start a browser); without BREAKAWAY_OK that start
// would fail. Null when the job cannot be made: children then run untied, as they did before.
HANDLE children_job() {
  static const HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (!made)
      return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
      CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

std::wstring command_line(const ChildOptions& options) {
  // The program goes first and is parsed by different rules: everything up to the next quote,
  // no escapes. A path holds no quotes, so quoting it whole is always right.
  std::wstring line = L"\"" + options.program.native() + L"\"";
  for (const auto& arg : options.args) {
    line += L' ';
    append_command_arg(line, widen(arg));
  }
  return line;
}

bool names_equal(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The UTF-16 block CreateProcessW takes: "NAME=value\0" each, then one more "\0". Windows keeps
// it sorted by name, ignoring case the way the kernel does (ordinal, upper-cased), and programs
// may rely on that order, so it is sorted here; of two names that differ only in case, the later
// one wins.
Result<std::wstring> environment_block(const Environment& env) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  for (const auto& [name, value] : env) {
    // "=C:" style names are allowed: only a '=' after the first character ends a name.
    if (name.empty() || name.find('=', 1) != std::string::npos ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return os_error(ERROR_INVALID_PARAMETER);
    }
    vars.emplace_back(widen(name), widen(value));
  }
  std::stable_sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) {
    return CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()), b.first.data(),
                                static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (i + 1 < vars.size() && names_equal(vars[i].first, vars[i + 1].first))
      continue;
    block += vars[i].first + L'=' + vars[i].second + L'\0';
  }
  // An empty environment is still two NULs.
  if (block.empty())
    block += L'\0';
  block += L'\0';
  return block;
}

// Both ends start non-inheritable; the child's end is marked inheritable only so it can go on
// the handle list, which is what keeps it out of any other child being started at the same time.
Status make_pipe(UniqueHandle& read_end, UniqueHandle& write_end, bool child_reads) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, kPipeBuffer))
    return last_os_error();
  read_end.reset(r);
  write_end.reset(w);
  HANDLE child_end = child_reads ? r : w;
  if (!SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return last_os_error();
  return {};
}

// Our own standard handle, duplicated as an inheritable handle for the child. A GUI program may
// have none; the child then has none either.
Status inheritable_copy(HANDLE ours, UniqueHandle& copy) {
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE)
    return {};
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return last_os_error();
  }
  copy.reset(dup);
  return {};
}

class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialised_)
      DeleteProcThreadAttributeList(get());
  }

  Status init(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    if (!InitializeProcThreadAttributeList(get(), count, 0, &size))
      return last_os_error();
    initialised_ = true;
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::unique_ptr<char[]> storage_;
  bool initialised_ = false;
};

// Threads that block on pipes for run_captured. A thread still blocked when its owner gives up
// (a grandchild keeps the pipe open, or the child stopped reading) is released with
// CancelSynchronousIo, the only way to end a blocking ReadFile or WriteFile on an anonymous pipe.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { cancel_and_join(); }

  Status start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    const std::size_t slot = handles_.size();
    handles_.emplace_back();
    ++running_;
    try {
      threads_.emplace_back([this, slot, work = std::move(work)] {
        HANDLE self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        {
          std::lock_guard lock(mutex_);
          handles_[slot].reset(self);
        }
        // The handle is published before the first blocking call, so a cancellation that comes
        // later always finds it.
        if (!cancelled())
          work();
        std::lock_guard lock(mutex_);
        --running_;
        changed_.notify_all();
      });
    } catch (const std::system_error& e) {
      --running_;
      return os_error(e.code());
    }
    return {};
  }

  bool cancelled() const { return cancelled_.load(); }

  // Keeps the first failure; the owner stops waiting when one arrives.
  void fail(Error error) {
    std::lock_guard lock(mutex_);
    if (!failure_)
      failure_ = std::move(error);
    changed_.notify_all();
  }

  // Waits until every worker has finished, one has failed, or `deadline` passes.
  void wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto done = [this] { return running_ == 0 || failure_.has_value(); };
    if (deadline == Clock::time_point::max()) {
      changed_.wait(lock, done);
    } else {
      changed_.wait_until(lock, deadline, done);
    }
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return running_ == 0;
  }

  std::optional<Error> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  void cancel_and_join() {
    cancelled_ = true;
    std::unique_lock lock(mutex_);
    // A worker may be just about to block when the first cancellation arrives, so repeat it.
    while (running_ > 0) {
      for (const auto& handle : handles_) {
        if (handle)
          CancelSynchronousIo(handle.get());
      }
      changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return running_ == 0; });
    }
    lock.unlock();
    for (auto& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UniqueHandle> handles_;
  std::vector<std::thread> threads_;
  int running_ = 0;
  std::optional<Error> failure_;
  std::atomic<bool> cancelled_{false};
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
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    DWORD n = 0;
    if (ReadFile(handle_of(native_), buffer, want, &n, nullptr)) {
      // A zero-byte write at the other end completes a read with nothing; that is not the end.
      if (n > 0 || want == 0)
        return static_cast<std::size_t>(n);
      continue;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE)
      return std::size_t{0};
    return os_error(error);
  }
}

Status Pipe::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(handle_of(native_), bytes.data(), want, &n, nullptr))
      return last_os_error();
    bytes.remove_prefix(n);
  }
  return {};
}

void Pipe::close() noexcept {
  if (native_ != -1)
    CloseHandle(handle_of(std::exchange(native_, -1)));
}

// ---- Child

struct Child::State {
  UniqueHandle process;
  DWORD pid = 0;
  Pipe in;
  Pipe out;
  Pipe err;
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
  suppress_error_dialogs();

  std::wstring command = command_line(options);
  std::optional<std::wstring> env_block;
  if (options.env) {
    auto block = environment_block(*options.env);
    if (!block)
      return failed(std::move(block).error());
    env_block = std::move(*block);
  }

  auto state = std::make_unique<State>();
  UniqueHandle child_in;
  UniqueHandle child_out;
  UniqueHandle child_err;
  UniqueHandle parent_in;
  UniqueHandle parent_out;
  UniqueHandle parent_err;
  const auto stream = [](bool inherit, DWORD std_handle, UniqueHandle& child_end,
                         UniqueHandle& parent_end, bool child_reads) -> Status {
    if (!inherit)
      return child_reads ? make_pipe(child_end, parent_end, true)
                         : make_pipe(parent_end, child_end, false);
    return inheritable_copy(GetStdHandle(std_handle), child_end);
  };
  if (auto s = stream(options.inherit_stdin, STD_INPUT_HANDLE, child_in, parent_in, true); !s)
    return failed(std::move(s).error());
  if (auto s = stream(options.inherit_stdout, STD_OUTPUT_HANDLE, child_out, parent_out, false); !s)
    return failed(std::move(s).error());
  if (auto s = stream(options.inherit_stderr, STD_ERROR_HANDLE, child_err, parent_err, false); !s)
    return failed(std::move(s).error());

  // Without the list, every inheritable handle in the process would go to the child, including
  // the child ends of pipes another thread is setting up for its own child at this moment.
  std::vector<HANDLE> inherited;
  for (const auto* end : {&child_in, &child_out, &child_err}) {
    if (end->get())
      inherited.push_back(end->get());
  }
  AttributeList attributes;
  if (auto s = attributes.init(1); !s)
    return failed(std::move(s).error());
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    return failed(last_os_error());
  }

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info = {};
  // A tied child starts suspended and runs only once it is in the job, so that nothing it starts
  // escapes it.
  HANDLE job = options.outlive_us ? nullptr : children_job();
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      (job ? CREATE_SUSPENDED : 0);
  // The program is given as the application name too, so it is never searched for on PATH or
  // in our own directory: the caller decides which executable runs.
  // A start that fails with ERROR_INTERNAL_ERROR created nothing; under load Wine reports it now
  // and then for a start that succeeds when simply tried again.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(options.program.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                       env_block ? env_block->data() : nullptr,
                       options.cwd ? options.cwd->c_str() : nullptr, &startup.StartupInfo, &info)) {
      break;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_INTERNAL_ERROR || attempt == 3)
      return failed(os_error(code));
    Sleep(100);
  }
  const UniqueHandle thread(info.hThread);
  state->process.reset(info.hProcess);
  state->pid = info.dwProcessId;
  if (job) {
    // Joining fails where our job may not nest under one we are in ourselves (before Windows 8);
    // such a child runs untied, ended by its owner on every way out but our own crash.
    AssignProcessToJobObject(job, info.hProcess);
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      Error error = last_os_error();
      TerminateProcess(info.hProcess, kTerminatedExitCode);
      return failed(std::move(error));
    }
  }
  const auto parent_pipe = [](UniqueHandle& end) {
    return end.get() ? Pipe(reinterpret_cast<std::intptr_t>(end.release())) : Pipe();
  };
  state->in = parent_pipe(parent_in);
  state->out = parent_pipe(parent_out);
  state->err = parent_pipe(parent_err);
  return Child(std::move(state));
}

std::uint32_t Child::pid() const {
  return state_->pid;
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
  const auto count = timeout.count();
  const DWORD ms = count <= 0 ? 0 : count >= INFINITE ? INFINITE : static_cast<DWORD>(count);
  if (WaitForSingleObject(state_->process.get(), ms) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process.get(), &code))
    return -1;
  // NTSTATUS codes of a crashed child (0xC0000005) read as negative numbers.
  return static_cast<int>(code);
}

int Child::wait() {
  return wait_for(std::chrono::milliseconds(INFINITE)).value_or(-1);
}

void Child::terminate() noexcept {
  // Fails harmlessly once the child has ended; the handle keeps its pid from being reused.
  TerminateProcess(state_->process.get(), kTerminatedExitCode);
}

// ---- run_captured

Result<Captured> run_captured(const ChildOptions& options,
                              std::string_view input,
                              std::chrono::milliseconds timeout) {
  const auto deadline = deadline_after(timeout);
  auto spawned = Child::spawn(options);
  if (!spawned)
    return std::move(spawned).error();
  // Declared before the workers, so that on every way out the workers are released and joined
  // first, then the child is killed and reaped by its destructor.
  Child child = std::move(*spawned);
  const std::string name = path_text(options.program);
  Captured result;
  Workers workers;
  const auto start = [&](std::function<void()> work) {
    if (auto s = workers.start(std::move(work)); !s)
      workers.fail(Error(fmt::format(kPipeFailed, name), std::move(s).error()));
  };

  Pipe& in = child.in();
  if (input.empty()) {
    in.close();
  } else {
    start([&] {
      std::string_view rest = input;
      while (!rest.empty() && !workers.cancelled()) {
        const DWORD want = static_cast<DWORD>(std::min(rest.size(), kChunk));
        DWORD n = 0;
        if (!WriteFile(handle_of(in.native()), rest.data(), want, &n, nullptr)) {
          const DWORD error = GetLastError();
          // The child ended or closed its input without reading everything; its exit code says
          // whether that was a failure.
          if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE && !workers.cancelled())
            workers.fail(Error(fmt::format(kPipeFailed, name), os_error(error)));
          break;
        }
        rest.remove_prefix(n);
      }
      in.close();
    });
  }
  const std::pair<Pipe*, std::string*> outputs[] = {{&child.out(), &result.out},
                                                    {&child.err(), &result.err}};
  for (const auto& output : outputs) {
    start([&, pipe = output.first, sink = output.second] {
      std::string buffer(kChunk, '\0');
      while (!workers.cancelled()) {
        auto n = pipe->read(buffer.data(), buffer.size());
        if (!n) {
          if (!workers.cancelled())
            workers.fail(Error(fmt::format(kPipeFailed, name), std::move(n).error()));
          return;
        }
        if (*n == 0)
          return;
        if (sink->size() + *n > kMaxCaptured) {
          workers.fail(Error(fmt::format(kOutputTooLarge, name)));
          return;
        }
        sink->append(buffer.data(), *n);
      }
    });
  }

  workers.wait_until(deadline);
  if (auto failure = workers.failure()) {
    child.terminate();
    return std::move(*failure);
  }
  // Both outputs end when the child and everything it started have let go of them; a grandchild
  // that keeps them open past the deadline is a timeout like a child that runs too long.
  if (!workers.finished()) {
    child.terminate();
    return Error(fmt::format(kTimedOut, name));
  }
  const auto code = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - Clock::now(), Clock::duration::zero())));
  if (!code)
    return Error(fmt::format(kTimedOut, name));
  result.exit_code = *code;
  return result;
}

// Appends one argument so that CommandLineToArgvW and the MSVC runtime both give it back as it
// was: backslashes are literal except in a run that ends at a quote, where each one is doubled and
// the quote escaped; an empty argument or one with white space is quoted as a whole.
void append_command_arg(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows, so a trailing run is doubled too.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace varnel::sys
