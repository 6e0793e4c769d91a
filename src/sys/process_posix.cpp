/*
 * POSIX process facts: the ID comes from getpid, the executable from the /proc/self/exe link, and
 * the arguments straight from argv.
 */
#include <unistd.h>

#include "sys/error.h"
#include "sys/process.h"

namespace varnel::sys {

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return os_error(ec);
  return path;
}

std::vector<std::string> command_line_args(int argc, char** argv) {
  // With argc 0 the range is empty; otherwise argv[0], the program path, is skipped.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace varnel::sys
