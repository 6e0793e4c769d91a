// What the OS offers for handling a desktop application that we do not own (Codex Desktop):
// asking it to close as its user would, ending it by force, starting it so that it outlives us
// without holding anything of ours, and whether it may come as a Store package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "sys/child.h"

namespace varnel::sys {

// Windows: posts WM_CLOSE to every visible top-level window of these processes. POSIX: sends
// SIGTERM to each, the close request a desktop session gives. Whether any was asked; a process
// that shows no window (it sits in the tray) is not.
bool ask_to_close(const std::vector<std::uint32_t>& pids);

// Ends the process at once (TerminateProcess, SIGKILL); false when it could not be reached.
bool kill_process(std::uint32_t pid);

// Whether a forced end should go through taskkill, which also takes the process's children
// (Desktop's renderers and back end) with it; elsewhere kill_process is the tool.
bool force_end_through_taskkill();

// Whether applications may be installed as Store (MSIX) packages here.
bool has_store_packages();

// Starts `program` with its quoted path as its whole command line and exactly `env`, in the order
// given, without a console window, inheriting no handle and in our current folder. The process
// is not our child in any sense that needs care: no handle is kept, and on POSIX it is a
// grandchild adopted by init, so no zombie is left behind in a long-lived caller.
Status start_detached(const std::filesystem::path& program, const Environment& env);

}  // namespace varnel::sys
