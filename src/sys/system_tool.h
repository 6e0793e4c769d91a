// Windows' own tools that Varnel drives (powershell.exe, taskkill.exe). They are looked up on
// PATH like a shell would, but never in the current folder, so a stray file of that name in
// whatever folder Varnel was started from cannot run in their place.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/child.h"

namespace varnel {

// The first `file_name` in a PATH folder.
std::optional<std::filesystem::path> find_system_tool(std::string_view file_name);

// Runs the tool without a console window, its input closed at once, and collects its output.
// `extra_env` is added to (or replaces in) our own environment. A tool that cannot be found or
// started is an error; so is one still running after `timeout` (it is then terminated).
Result<sys::Captured> run_system_tool(std::string_view file_name,
                                      const std::vector<std::string>& args,
                                      const sys::Environment& extra_env,
                                      std::chrono::milliseconds timeout);

// "-NoProfile", "-NonInteractive", "-Command" and the script, through powershell.exe.
Result<sys::Captured> run_powershell(std::string_view script,
                                     const sys::Environment& extra_env = {});

}  // namespace varnel
