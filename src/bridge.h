// Bridge installation: the build fingerprint, the bridge's folders, the install record and the
// test that tells our own bridge copies from anything else a CODEX_CLI_PATH may name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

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

}  // namespace varnel
