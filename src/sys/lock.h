// Named locks that tell processes of the same user apart: one holder at a time, never waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace varnel::sys {

// Held from a successful try_acquire until destroyed (or the process ends). Move-only.
//
// On Windows the lock is a named mutex, which belongs to the thread that took it: release it on
// that thread. Within that thread it is re-entrant, so a second try_acquire there succeeds too;
// other threads and processes see it held. On POSIX it is a flock on a file in a per-user folder,
// and every try_acquire, even from the same thread, sees an existing holder.
class NamedLock {
 public:
  // Takes the lock named `name` if nobody holds it. None means another holder has it; an error
  // means the lock could not be created or opened at all. Windows names may carry a namespace
  // ("Local\\VarnelConnection-0123456789abcdef"); on POSIX only the part after the last
  // backslash names the lock file.
  [[nodiscard]] static Result<std::optional<NamedLock>> try_acquire(const std::string& name);

  NamedLock(NamedLock&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
  NamedLock& operator=(NamedLock&& other) noexcept {
    if (this != &other) {
      release();
      native_ = std::exchange(other.native_, -1);
    }
    return *this;
  }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock() { release(); }

  void release() noexcept;

 private:
  explicit NamedLock(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = -1;  // mutex HANDLE on Windows, file descriptor on POSIX
};

}  // namespace varnel::sys
