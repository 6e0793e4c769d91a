// Child processes with piped standard streams and an explicit environment. Children are started
// without a console window and inherit only their own three pipe ends, and end with us: a child
// that may refresh a login must not go on after the lock it ran under is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnel::sys {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ChildOptions {
  std::filesystem::path program;
  std::vector<std::string> args;   // without the program itself
  std::optional<Environment> env;  // the whole environment; none inherits ours
  std::optional<std::filesystem::path> cwd;
  // Streams the child shares with us instead of getting a pipe: the bridge passes Desktop's
  // streams straight on. The Pipe for an inherited stream stays closed.
  bool inherit_stdin = false;
  bool inherit_stdout = false;
  bool inherit_stderr = false;
  // Whether the child may go on after we are gone. Otherwise the system ends it when our process
  // ends, however that happens (on Windows it and everything it starts; on POSIX the child
  // itself, and already when the thread that started it ends, so its owner keeps it there).
  bool outlive_us = false;
};

// One end of a pipe to or from a child. Move-only; closing twice is harmless.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(std::intptr_t native) : native_(native) {}
  Pipe(Pipe&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  bool is_open() const { return native_ != -1; }
  // The HANDLE or file descriptor, still owned by this Pipe; for waiting on several at once.
  std::intptr_t native() const { return native_; }
  // Blocks until some bytes arrive; 0 means end of file.
  Result<std::size_t> read(char* buffer, std::size_t size);
  Status write_all(std::string_view bytes);
  void close() noexcept;

 private:
  std::intptr_t native_ = -1;  // HANDLE on Windows, file descriptor on POSIX
};

class Child {
 public:
  static Result<Child> spawn(const ChildOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running when its owner goes away is terminated and reaped.
  ~Child();

  std::uint32_t pid() const;
  Pipe& in();
  Pipe& out();
  Pipe& err();

  // The exit code once the child has ended within `timeout`; none while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  int wait();
  void terminate() noexcept;

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Captured {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs a child to completion: feeds `input` to its standard input, then closes it, and collects
// both output streams. Terminates the child and fails if it runs longer than `timeout`.
Result<Captured> run_captured(const ChildOptions& options,
                              std::string_view input,
                              std::chrono::milliseconds timeout);

}  // namespace varnel::sys
