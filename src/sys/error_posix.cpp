/*
 * Builds Error values from errno codes, with text from strerror or from std::error_code's message.
 */
#include <cerrno>
#include <cstring>

#include "sys/error.h"

namespace varnel::sys {

Error os_error(unsigned long code) {
  return Error(std::string(std::strerror(static_cast<int>(code))) + " (os error " +
               std::to_string(code) + ")");
}

Error last_os_error() {
  return os_error(static_cast<unsigned long>(errno));
}

// Uses the text of the code's own category, which need not be the errno text.
Error os_error(const std::error_code& code) {
  return Error(code.message() + " (os error " + std::to_string(code.value()) + ")");
}

}  // namespace varnel::sys
