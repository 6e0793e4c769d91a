#include <windows.h>

#include "sys/error.h"
#include "sys/lock.h"
#include "sys/win_util.h"

namespace varnel::sys {

Result<std::optional<NamedLock>> NamedLock::try_acquire(const std::string& name) {
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, widen(name).c_str()));
  if (!mutex)
    return last_os_error();
  // An abandoned mutex was left by a holder that died; we own it now just the same.
  const DWORD wait = WaitForSingleObject(mutex.get(), 0);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
    return std::optional<NamedLock>();
  return std::optional<NamedLock>(NamedLock(reinterpret_cast<std::intptr_t>(mutex.release())));
}

void NamedLock::release() noexcept {
  if (native_ == -1)
    return;
  const auto mutex = reinterpret_cast<HANDLE>(native_);
  native_ = -1;
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace varnel::sys
