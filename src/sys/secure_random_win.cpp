#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include <fmt/format.h>

#include "sys/secure_random.h"

namespace varnel::sys {

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  // The size parameter is a ULONG, so very large requests go in pieces.
  for (std::size_t done = 0; done < n;) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(n - done, 1u << 30));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, data + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status))
      return Error(
          fmt::format("BCryptGenRandom (NTSTATUS 0x{:08X})", static_cast<unsigned long>(status)));
    done += chunk;
  }
  return out;
}

}  // namespace varnel::sys
