/*
 * Lists running processes on Windows from a Toolhelp snapshot, with each pid's full image path
 * where it can be queried. image_path opens the process with the narrowest query right and asks
 * for its image name. Every process in the snapshot appears in the map. A process that cannot be
 * opened or queried is mapped to an empty path. When the snapshot itself fails, the result is an
 * empty map.
 */
#include <windows.h>

#include <tlhelp32.h>

#include <string>

#include "sys/processes.h"
#include "sys/win_util.h"

namespace varnel::sys {
namespace {

std::optional<std::filesystem::path> image_path(DWORD pid) {
  // The handle is closed by UniqueHandle on every return path.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process)
    return std::nullopt;
  std::wstring buffer(1024, L'\0');
  // On input this is the buffer's capacity in characters; on success it holds the length written,
  // without the terminator.
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size))
    return std::nullopt;
  // Trims the zero padding, so the path ends at the last real character.
  buffer.resize(size);
  return std::filesystem::path(buffer);
}

}  // namespace

std::map<std::uint32_t, std::optional<std::filesystem::path>> process_snapshot() {
  std::map<std::uint32_t, std::optional<std::filesystem::path>> out;
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot)
    return out;
  PROCESSENTRY32W entry{};
  // The entry's size must be set before Process32FirstW reads into it.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    out.emplace(entry.th32ProcessID, image_path(entry.th32ProcessID));
  }
  return out;
}

}  // namespace varnel::sys
