// Operating-system errors as Error values: "<system text> (os error N)".
#pragma once

#include <system_error>

#include "base/error.h"

namespace varnel::sys {

// The error the last failed OS call left behind (GetLastError on Windows, errno on POSIX).
Error last_os_error();
Error os_error(unsigned long code);
Error os_error(const std::error_code& code);

}  // namespace varnel::sys
