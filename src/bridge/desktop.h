// Codex Desktop: finding its executable (Store package or plain install), telling whether it runs,
// closing it gracefully or by force, and starting it again with our bridge as its CLI. Nothing
// here touches credentials, which is why callers can say "账号未改动" when these steps fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_lookup.h"
#include "base/error.h"
#include "base/text_writer.h"
#include "sys/child.h"

namespace varnel {

struct DesktopInstall {
  std::filesystem::path exe;
  // The Store application user model ID ("family!app"); none for a plain install or a path given
  // by VARNEL_DESKTOP_EXE.
  std::optional<std::string> app_id;
};

struct DesktopProcess {
  std::uint32_t pid;
  std::filesystem::path path;
};

// VARNEL_DESKTOP_EXE, then the Store package, then the two plain install paths under
// LOCALAPPDATA.
Result<DesktopInstall> locate_desktop(const EnvLookup& env);
Result<DesktopInstall> locate_desktop();

// What the Store query printed: none when there is no package (any exit code but 0, or no
// output), else the install it names, not yet checked for existence.
Result<std::optional<DesktopInstall>> parse_store_answer(int exit_code, std::string_view output);

// The processes whose image path is `exe`, ignoring ASCII case only: no normalisation of short
// names, links or separators. In the snapshot's order.
std::vector<DesktopProcess> desktop_processes(
    const std::map<std::uint32_t, std::optional<std::filesystem::path>>& snapshot,
    const std::filesystem::path& exe);
// Never fails: a snapshot that cannot be taken reads as "not running".
std::vector<DesktopProcess> running_desktop(const std::filesystem::path& exe);

// Closes every running instance: first as its user would, then by force. `out` gets the line
// that tells the user Desktop was only in the tray and is being ended.
Status close_desktop(const std::filesystem::path& exe, const TextWriter& out);

// `inherited` without any CODEX_CLI_PATH and CODEX_HOME (names compared ignoring case), plus ours,
// sorted by upper-cased name byte by byte: the order Windows keeps an environment block in.
sys::Environment desktop_environment(const sys::Environment& inherited,
                                     const std::filesystem::path& cli_path,
                                     const std::filesystem::path& codex_home);

// Starts Desktop with `cli_path` as its CLI and `codex_home` as its home, and waits until it runs.
Status relaunch_desktop(const std::filesystem::path& exe,
                        const std::filesystem::path& cli_path,
                        const std::filesystem::path& codex_home);

// `varnel desktop`: where Desktop is and whether it runs. Not finding it is reported on `out`, not
// as an error.
Status run_desktop_command(const TextWriter& out);

}  // namespace varnel
