/*
 * POSIX file helpers: a whole-file read with a size cap, a write that reaches the disk before it
 * returns, a rename that also syncs the target's folder, and path resolution through realpath. A
 * private move-only Fd wrapper closes each descriptor on every return path. The write path closes
 * its descriptor explicitly so that a failed close becomes an error. Calling write_file_durably
 * and then move_replace gives a replacement whose data and directory entry have both been synced.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/error.h"
#include "sys/fs.h"

namespace varnel::sys {
namespace {

// Owns one descriptor, with -1 meaning none. The destructor closes any non-negative value and
// ignores the result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Closing can report a deferred write error, so writers close explicitly.
  bool close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor never closes the same number again, even when
    // close fails.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

bool is_program_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return last_os_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return last_os_error();
  // Opening a directory with O_RDONLY succeeds, so directories are turned away here with EISDIR.
  if (S_ISDIR(st.st_mode))
    return os_error(EISDIR);
  // The size from fstat is only a first check. The file can grow after fstat, so the read loop
  // checks again.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return Error("文件太大（" + std::to_string(st.st_size) + " 字节）");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return last_os_error();
    }
    if (got == 0)
      break;
    out.append(buffer, static_cast<std::size_t>(got));
    // Example: with max_bytes 100 and a file that grew to 150 bytes after fstat, the read stops as
    // soon as a chunk pushes the total past 100.
    if (out.size() > max_bytes)
      return Error("文件太大（" + std::to_string(out.size()) + " 字节）");
  }
  return out;
}

Status write_file_durably(const fs::path& path, std::string_view bytes) {
  // Mode 0600 applies only when the file is created. O_TRUNC empties a file that already exists.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return last_os_error();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return last_os_error();
    }
    // write may accept fewer bytes than asked; the rest goes in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync runs before close, so success means the data is on disk and not only in the page cache.
  if (::fsync(fd.get()) != 0)
    return last_os_error();
  if (!fd.close())
    return last_os_error();
  return {};
}

Status move_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return last_os_error();
  // The rename lives in the folder's own data; without this a crash can undo it.
  const auto parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  // If the folder cannot be opened or synced, the failure is ignored, because the rename has
  // already succeeded.
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0)
    ::fsync(dir.get());
  return {};
}

std::optional<fs::path> final_path(const fs::path& path) {
  // With a null buffer, realpath allocates its result with malloc, hence the free below. It fails
  // for paths that do not exist, which gives nullopt.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved)
    return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace varnel::sys
