/*
 * Windows versions of the same file helpers, built on CreateFileW handles held by UniqueHandle.
 * Each open lets others read, write and delete, except the durable write, which opens with no
 * sharing. Here a program file is a disk file whose first two bytes are 'M' and 'Z'. move_replace
 * retries for a short time on sharing and access errors. final_path asks the system for the
 * normalized path of an open handle.
 */
#include <windows.h>

#include "sys/error.h"
#include "sys/fs.h"
#include "sys/win_util.h"

namespace varnel::sys {

bool is_program_file(const fs::path& path) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  char magic[2] = {};
  DWORD got = 0;
  // The && chain stops at the first failed test, so ReadFile runs only on an open disk file that
  // is not a folder. A file shorter than two bytes fails the got == 2 test.
  return file && GetFileType(file.get()) == FILE_TYPE_DISK &&
         !(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) &&
         ReadFile(file.get(), magic, sizeof magic, &got, nullptr) && got == 2 && magic[0] == 'M' &&
         magic[1] == 'Z';
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return last_os_error();
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size))
    return last_os_error();
  // The size is checked here and again while reading, because the file may grow in between.
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    return Error("文件太大（" + std::to_string(size.QuadPart) + " 字节）");
  }
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
      return last_os_error();
    if (got == 0)
      break;
    out.append(buffer, got);
    if (out.size() > max_bytes)
      return Error("文件太大（" + std::to_string(out.size()) + " 字节）");
  }
  return out;
}

Status write_file_durably(const fs::path& path, std::string_view bytes) {
  // Share mode 0 keeps others from opening the file while it is written. CREATE_ALWAYS truncates
  // an existing file.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file)
    return last_os_error();
  while (!bytes.empty()) {
    // WriteFile takes a DWORD count, so large inputs are written in pieces of at most 1 MiB (1u <<
    // 20).
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr))
      return last_os_error();
    bytes.remove_prefix(written);
  }
  // The move below is write-through, but that covers the directory entry, not this file's data.
  if (!FlushFileBuffers(file.get()))
    return last_os_error();
  return {};
}

Status move_replace(const fs::path& from, const fs::path& to) {
  // A virus scanner, the search indexer or Codex itself may hold the target open for a moment.
  constexpr int kAttempts = 11;
  constexpr DWORD kPauseMs = 200;
  // With 11 attempts and a 200 ms pause between them, the move gives up after 10 pauses, about 2
  // seconds of sleeping.
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD code = GetLastError();
    // Any other error, such as a missing source, is returned at once without a retry.
    const bool transient = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (!transient || attempt == kAttempts)
      return os_error(code);
    Sleep(kPauseMs);
  }
}

std::optional<fs::path> final_path(const fs::path& path) {
  // Backup semantics let folders be opened too; no access is asked for, so files that others
  // hold open without sharing still resolve.
  UniqueHandle file(CreateFileW(path.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file)
    return std::nullopt;
  // Starts at MAX_PATH characters and then takes the exact size the call reports.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0)
      return std::nullopt;
    // On success n leaves out the terminating null, so n below the buffer size means the path fit.
    // Resizing to n drops the trailing nulls.
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

}  // namespace varnel::sys
