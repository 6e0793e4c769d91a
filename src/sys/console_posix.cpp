/*
 * POSIX console output writes raw bytes straight to descriptors 1 and 2 and retries each call
 * interrupted by a signal (EINTR). write_stdout and write_stderr drop errors, while read_stdin and
 * write_stdout_bytes report them.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/console.h"
#include "sys/error.h"

namespace varnel::sys {
namespace {

// Loops because write may take fewer bytes than asked; any error but EINTR ends it silently and
// drops the rest.
void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void attach_parent_console_if_needed() {}

void write_stdout(std::string_view utf8) {
  write_fd(STDOUT_FILENO, utf8);
}

void write_stderr(std::string_view utf8) {
  write_fd(STDERR_FILENO, utf8);
}

Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  for (;;) {
    // A result of 0 is end of input and is passed on as is.
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return os_error(static_cast<unsigned long>(errno));
  }
}

Status write_stdout_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return os_error(static_cast<unsigned long>(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void show_error_box(std::string_view caption, std::string_view text) {
  // One line, "caption: text\n", written by a single write_fd call.
  write_fd(STDERR_FILENO, std::string(caption) + ": " + std::string(text) + "\n");
}

}  // namespace varnel::sys
