#include <sys/random.h>

#include <cerrno>

#include "sys/error.h"
#include "sys/secure_random.h"

namespace varnel::sys {

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Requests above 256 bytes may come back short, and a signal can interrupt any of them.
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return last_os_error();
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace varnel::sys
