/*
 * Lists running processes by reading /proc: every entry whose name is wholly a decimal number
 * becomes a pid, and its exe link gives the program path. A process whose link cannot be read, for
 * lack of permission or because it has no executable, still appears, with an empty path. If
 * listing /proc fails at any point, the map holds whatever was collected up to then.
 */
#include <charconv>
#include <string>
#include <system_error>

#include "sys/processes.h"

namespace varnel::sys {

std::map<std::uint32_t, std::optional<std::filesystem::path>> process_snapshot() {
  namespace fs = std::filesystem;
  std::map<std::uint32_t, std::optional<fs::path>> out;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing; a failed increment ends the loop instead
  // of skipping the entry.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    // The whole name must parse, so "self" or "12a" are rejected; the number also has to fit in 32
    // bits.
    const auto [end_of_number, parse_error] =
        std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_error != std::errc() || end_of_number != name.data() + name.size())
      continue;  // not a process folder
    std::error_code link_ec;
    auto exe = fs::read_symlink(it->path() / "exe", link_ec);
    // The pid is kept even when the link fails, so the caller can tell an unreadable process from
    // one that is gone.
    out.emplace(pid, link_ec ? std::nullopt : std::optional<fs::path>(std::move(exe)));
  }
  return out;
}

}  // namespace varnel::sys
