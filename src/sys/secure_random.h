// Unpredictable bytes from the operating system, for secrets such as connection tokens.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace varnel::sys {

// `n` bytes from the system's preferred generator. Fails only when the system refuses; the error
// is the system's own, for the caller to put in context.
[[nodiscard]] Result<std::string> random_bytes(std::size_t n);

}  // namespace varnel::sys
