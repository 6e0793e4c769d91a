/*
 * Makes a file or folder private on POSIX by mode bits alone: 0700 for folders, 0600 for anything
 * else, following the type that stat reports.
 */
#include <sys/stat.h>

#include "sys/error.h"
#include "sys/fs.h"
#include "sys/security.h"

namespace varnel::sys {

Status protect(const std::filesystem::path& path) {
  struct stat st;
  // A failed stat and a failed chmod both give the same message; errno from whichever call failed
  // becomes the cause.
  if (::stat(path.c_str(), &st) != 0 ||
      ::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) {
    return Error("无法保护本地桥接文件：" + path_text(path), last_os_error());
  }
  return {};
}

}  // namespace varnel::sys
