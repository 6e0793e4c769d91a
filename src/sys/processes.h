// The processes running on this machine, for finding a bridge or a Codex that is still alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

namespace varnel::sys {

// Process ID -> executable path, for every process visible to us. The path is missing where the
// system will not tell us (other users' processes, system processes, zombies). Processes come and
// go while the list is taken, so it is a moment's picture, not a promise.
std::map<std::uint32_t, std::optional<std::filesystem::path>> process_snapshot();

}  // namespace varnel::sys
