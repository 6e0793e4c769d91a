/*
 * Finds helper programs by scanning the PATH folders in order, then runs them with a merged
 * environment and a time limit. run_system_tool resolves the full path first, so the child is
 * started by absolute path. It copies the current environment, drops every variable that extra_env
 * overrides, appends extra_env, and runs the program with empty input. run_powershell is
 * run_system_tool with fixed PowerShell switches and a sixty-second limit.
 */
#include "sys/system_tool.h"

#include <fmt/format.h>

#include "base/text.h"
#include "sys/env.h"
#include "sys/fs.h"

namespace varnel {

namespace {
// Generous: a cold PowerShell start on a busy machine takes several seconds.
constexpr std::chrono::seconds kPowershellTimeout{60};
}  // namespace

// The first folder, in PATH order, holding a regular file of that name wins. A missing PATH gives
// nullopt.
std::optional<std::filesystem::path> find_system_tool(std::string_view file_name) {
  const auto value = sys::get_env("PATH");
  if (!value)
    return std::nullopt;
  for (const auto& folder : sys::split_path_list(*value)) {
    auto candidate = sys::path_from_utf8(folder) / sys::path_from_utf8(file_name);
    std::error_code ec;
    // The error_code overload keeps an unreadable folder from throwing; it counts as not having
    // the file.
    if (std::filesystem::is_regular_file(candidate, ec))
      return candidate;
  }
  return std::nullopt;
}

Result<sys::Captured> run_system_tool(std::string_view file_name,
                                      const std::vector<std::string>& args,
                                      const sys::Environment& extra_env,
                                      std::chrono::milliseconds timeout) {
  const auto program = find_system_tool(file_name);
  if (!program)
    return Error(fmt::format("PATH 中找不到 {}", file_name));
  sys::Environment env;
  // Names compare case-insensitively in ASCII, so an extra "Path" removes the inherited "PATH".
  // Each inherited variable appears at most once; extra_env is then appended as given.
  for (auto& [name, value] : sys::environment()) {
    bool replaced = false;
    for (const auto& [extra_name, extra_value] : extra_env)
      replaced = replaced || ascii_iequals(name, extra_name);
    if (!replaced)
      env.emplace_back(std::move(name), std::move(value));
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Runs with empty standard input and the caller's timeout.
  return sys::run_captured({*program, args, std::move(env), std::nullopt}, "", timeout);
}

Result<sys::Captured> run_powershell(std::string_view script, const sys::Environment& extra_env) {
  // -NoProfile skips the user's profile scripts and -NonInteractive rules out prompts. The script
  // is passed whole as the single argument after -Command.
  return run_system_tool("powershell.exe",
                         {"-NoProfile", "-NonInteractive", "-Command", std::string(script)},
                         extra_env, kPowershellTimeout);
}

}  // namespace varnel
