// Bridge installation: the build fingerprint, the bridge's folders, the install record, the
// test that tells our own bridge copies from anything else a CODEX_CLI_PATH may name, the user's
// CODEX_CLI_PATH setting, and installing and disabling seamless mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text_writer.h"

namespace varnel {

// 64-bit FNV-1a of the executable's bytes, as 16 lower-case hex digits: one runtime folder per
// distinct build, so a running Codex Desktop keeps executing its own copy.
std::string build_fingerprint(std::string_view executable_bytes);

std::filesystem::path bridge_dir(const std::filesystem::path& data_home);
std::filesystem::path runtime_dir(const std::filesystem::path& data_home,
                                  std::string_view fingerprint);
std::filesystem::path bridge_executable(const std::filesystem::path& data_home,
                                        std::string_view fingerprint);
std::filesystem::path install_record_path(const std::filesystem::path& data_home);

struct InstallRecord {
  std::uint32_t version = 1;
  std::string real_cli;
  std::optional<std::string> previous_cli_override;
  bool operator==(const InstallRecord&) const = default;
};

std::string serialize_install_record(const InstallRecord& record);
Result<InstallRecord> parse_install_record(std::string_view bytes);

// A bridge copy of this data home: named like the bridge and sitting in the bridge folder or in
// one of its runtime folders.
bool is_own_bridge(const std::filesystem::path& data_home, const std::filesystem::path& path);

// The user's persistent CODEX_CLI_PATH, which Codex Desktop reads when it starts its back end.
// Kept in the file VARNEL_SETTINGS_FILE names when that is set; otherwise in the Windows "User"
// environment scope, reached through PowerShell; on platforms without that scope, in a file in
// the bridge folder. A missing file is an absent setting.
Result<std::optional<std::string>> read_cli_override(const std::filesystem::path& data_home);
// Sets the value, or removes the variable for none. A change of the real scope is broadcast.
Status write_cli_override(const std::filesystem::path& data_home,
                          const std::optional<std::string>& value);

// Copies the running executable into this build's runtime folder, records the real CLI and the
// user's earlier setting, and points CODEX_CLI_PATH (the user's and our own) at the copy.
// Refuses to overwrite a setting that something else changed after an earlier installation.
Result<std::filesystem::path> install_bridge(const std::filesystem::path& data_home);
// Puts the user's earlier CODEX_CLI_PATH back and prints so; leaves the bridge files in place.
Status disable_seamless(const std::filesystem::path& data_home, const TextWriter& out);
// An install record exists and the user's setting names one of our bridge copies.
Result<bool> seamless_installed(const std::filesystem::path& data_home);
// The real codex.exe a starting bridge runs behind itself: VARNEL_REAL_CLI, the install record's,
// or the one discovery finds without looking at CODEX_CLI_PATH (which names the bridge itself).
Result<std::filesystem::path> bridge_real_cli(const std::filesystem::path& data_home);

}  // namespace varnel
