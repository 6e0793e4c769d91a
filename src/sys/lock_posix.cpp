#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "sys/error.h"
#include "sys/lock.h"

namespace varnel::sys {
namespace {

// Lock files live where only we can create them, or another user could hold our names.
Result<std::filesystem::path> lock_folder() {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    folder = runtime;
  else
    folder = "/tmp/varnel-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return last_os_error().context(folder.string());
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0)
    return last_os_error().context(folder.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Error(folder.string(), os_error(EPERM));
  return folder;
}

}  // namespace

Result<std::optional<NamedLock>> NamedLock::try_acquire(const std::string& name) {
  const auto slash = name.rfind('\\');
  const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos)
    return Error(name, os_error(EINVAL));
  auto folder = lock_folder();
  if (!folder)
    return std::move(folder).error();
  const auto path = *folder / file;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return last_os_error().context(path.string());
  // The file stays behind when we release: removing it would race with a new holder that has
  // just opened it and would then lock a file nobody else can find.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      return std::optional<NamedLock>(NamedLock(fd));
    const int code = errno;
    if (code == EINTR)
      continue;
    ::close(fd);
    if (code == EWOULDBLOCK)
      return std::optional<NamedLock>();
    return os_error(static_cast<unsigned long>(code)).context(path.string());
  }
}

void NamedLock::release() noexcept {
  if (native_ == -1)
    return;
  ::close(static_cast<int>(native_));
  native_ = -1;
}

}  // namespace varnel::sys
