/*
 * Lays out the bridge's folders under a data home, fingerprints a build, writes and reads the
 * install record as JSON, and tells the bridge's own copies by where they sit. Paths nest as
 * data_home/bridge/runtime-<fingerprint>/varnel-bridge.exe, with install.json beside the runtime
 * folders.
 */
#include "bridge.h"

#include <fmt/format.h>

#include "base/json.h"
#include "codex.h"
#include "sys/fs.h"

namespace varnel {

std::string build_fingerprint(std::string_view executable_bytes) {
  // FNV-1a with the standard 64-bit offset basis and prime: xor in each byte, then multiply,
  // wrapping modulo 2^64. Empty input yields the basis itself, and {:016x} pads to 16 digits.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : executable_bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", hash);
}

std::filesystem::path bridge_dir(const std::filesystem::path& data_home) {
  return data_home / "bridge";
}

std::filesystem::path runtime_dir(const std::filesystem::path& data_home,
                                  std::string_view fingerprint) {
  return bridge_dir(data_home) / ("runtime-" + std::string(fingerprint));
}

std::filesystem::path bridge_executable(const std::filesystem::path& data_home,
                                        std::string_view fingerprint) {
  return runtime_dir(data_home, fingerprint) / "varnel-bridge.exe";
}

std::filesystem::path install_record_path(const std::filesystem::path& data_home) {
  return bridge_dir(data_home) / "install.json";
}

std::string serialize_install_record(const InstallRecord& record) {
  OrderedJson object;
  object["version"] = record.version;
  object["real_cli"] = record.real_cli;
  // A missing override is written as null, which parse_install_record reads back as none.
  object["previous_cli_override"] =
      record.previous_cli_override ? OrderedJson(*record.previous_cli_override) : OrderedJson();
  return dump_pretty(object);
}

Result<InstallRecord> parse_install_record(std::string_view bytes) {
  const auto corrupt = [](std::string cause) {
    return Error("install.json 内容损坏", Error(std::move(cause)));
  };
  auto root = parse_json_strict(skip_utf8_bom(bytes));
  if (!root)
    return std::move(root).error().context("install.json 内容损坏");
  if (!root->is_object())
    return corrupt("the record must be a JSON object");
  InstallRecord record;
  const auto version = root->find("version");
  // The range is checked before narrowing, so 4294967296 is refused rather than wrapping to 0.
  if (version == root->end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() > 0xFFFFFFFFull) {
    return corrupt("\"version\" must be an unsigned 32-bit integer");
  }
  record.version = version->get<std::uint32_t>();
  const auto real_cli = root->find("real_cli");
  if (real_cli == root->end() || !real_cli->is_string()) {
    return corrupt("\"real_cli\" must be a string");
  }
  record.real_cli = real_cli->get<std::string>();
  const auto previous = root->find("previous_cli_override");
  // An absent member and null both mean no override; members not named here are ignored.
  if (previous != root->end() && !previous->is_null()) {
    if (!previous->is_string())
      return corrupt("\"previous_cli_override\" must be a string or null");
    record.previous_cli_override = previous->get<std::string>();
  }
  return record;
}

bool is_own_bridge(const std::filesystem::path& data_home, const std::filesystem::path& path) {
  if (!is_bridge(path))
    return false;
  const auto home = bridge_dir(data_home);
  const auto parent = path.parent_path();
  // A parent match covers a copy in the bridge folder; a grandparent match covers any folder
  // directly beneath it, such as a runtime folder.
  return sys::same_path(parent, home) || sys::same_path(parent.parent_path(), home);
}

}  // namespace varnel
