/*
 * Installs the bridge: copies the running executable into a runtime folder named by a hash of its
 * bytes, records the real codex.exe and the user's earlier CODEX_CLI_PATH, and points that setting
 * at the copy; disabling writes the recorded setting back. The setting goes through a JSON file or
 * a PowerShell child, as override_file chooses. Every check that can refuse runs before the
 * setting is written, and the record saved by install_bridge is what disable_seamless and
 * bridge_real_cli read later.
 */
#include "bridge/installer.h"

#include <fmt/format.h>

#include "base/json.h"
#include "store/codex.h"
#include "store/store.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/security.h"
#include "sys/system_tool.h"
#include "sys/user_env.h"

namespace varnel {

namespace {

// Sets UTF-8 output without a BOM and prints either null or the value as a compact JSON string,
// the two forms parse_override accepts.
constexpr std::string_view kReadOverrideScript =
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "$v=[Environment]::GetEnvironmentVariable('CODEX_CLI_PATH','User'); "
    "if($null -eq $v){Write-Output 'null'}else{ConvertTo-Json -InputObject $v -Compress}";
// The value travels in the child's environment, never in the script text, so no quoting of a
// path can change what the script does.
constexpr std::string_view kWriteOverrideScript =
    "$ErrorActionPreference='Stop'; [Environment]::SetEnvironmentVariable('CODEX_CLI_PATH', "
    "$(if($env:VARNEL_REMOVE_OVERRIDE -eq '1'){$null}else{$env:VARNEL_NEW_OVERRIDE}), 'User')";

// Messages returned to the user; kForeignOverride, kNoRealCli and kRealCliIsBridge are all
// returned before the setting is written.
constexpr std::string_view kReadFailed = "无法读取用户 CLI 设置";
constexpr std::string_view kWriteFailed = "无法保存用户 CLI 设置";
constexpr std::string_view kForeignOverride =
    "用户 CLI 设置已被其他程序修改，未覆盖；请先确认 CODEX_CLI_PATH 设置";
constexpr std::string_view kNoRealCli = "找不到原版 codex.exe，未更改环境设置";
constexpr std::string_view kRealCliIsBridge = "原版 CLI 不能指向无感桥接器自身";
constexpr std::string_view kCopyFailed = "无法安装无感连接程序";
constexpr std::string_view kNotInstalled = "尚未安装无感后台";
constexpr std::string_view kDisableForeign = "CODEX_CLI_PATH 已被其他设置修改，未覆盖该设置";
constexpr std::string_view kRestored =
    "已恢复启用前的 CLI 设置；当前窗口可继续使用，下次打开 Codex 后恢复原模式。\n";
constexpr std::string_view kBridgeNoRealCli = "找不到原版 codex.exe，请重新启用无感换号";
constexpr std::string_view kBridgeRecursion = "拒绝递归启动桥接器";

// Our own executable is a few megabytes; the bound only keeps a strange file from exhausting
// memory, and a sanitizer test build is far larger than the release.
constexpr std::uint64_t kMaxExecutableBytes = 1ull << 30;

using Override = std::optional<std::string>;

// Adapter over sys::get_env, handed to find_codex_ignoring_cli_path as its environment lookup.
std::optional<std::string> process_env(const std::string& name) {
  return sys::get_env(name);
}

// Where the setting is kept when it is not the real user scope.
std::optional<fs::path> override_file(const fs::path& data_home) {
  // VARNEL_SETTINGS_FILE wins even where the Windows user scope exists; nullopt means the setting
  // lives in that scope and is reached through PowerShell.
  if (const auto named = sys::get_env("VARNEL_SETTINGS_FILE"))
    return sys::path_from_utf8(*named);
  if (!sys::has_user_environment_scope())
    return bridge_dir(data_home) / "cli-override.json";
  return std::nullopt;
}

// Strict JSON: null is an absent setting and a string is the path; a number, an object or a parse
// error is an error.
Result<Override> parse_override(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value)
    return std::move(value).error();
  if (value->is_null())
    return Override();
  if (!value->is_string())
    return Error("应为 JSON 字符串或 null");
  return Override(value->get<std::string>());
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Creates the folder and any missing parents, then applies sys::protect; a failed creation names
// the folder in its context.
Status make_private_folder(const fs::path& folder) {
  if (auto made = sys::create_directories(folder); !made)
    return std::move(made).error().context("创建目录失败：" + sys::path_text(folder));
  return sys::protect(folder);
}

// The safe replacement writes files 0600; a bridge copy must stay executable where modes exist.
Status copy_executable(const fs::path& target, std::string_view bytes) {
  if (auto written = sys::replace_file(target, bytes); !written)
    return written;
  if (auto protected_ = sys::protect(target); !protected_)
    return protected_;
  std::error_code ec;
  // Adds owner execute to the existing mode bits instead of replacing them.
  fs::permissions(target, fs::perms::owner_exec, fs::perm_options::add, ec);
  if (ec)
    return Error("无法设置可执行权限：" + sys::path_text(target), Error(ec.message()));
  return {};
}

// Order: VARNEL_REAL_CLI as given, unchecked; then the earlier setting if it is an existing file
// that is not a bridge; then discovery that skips CODEX_CLI_PATH; last the recorded real_cli.
// nullopt only when all four give nothing.
std::optional<fs::path> choose_real_cli(const Override& previous,
                                        const std::optional<InstallRecord>& record) {
  if (const auto chosen = sys::get_env("VARNEL_REAL_CLI"))
    return sys::path_from_utf8(*chosen);
  if (previous) {
    const auto path = sys::path_from_utf8(*previous);
    if (is_file(path) && !is_bridge(path))
      return path;
  }
  if (auto found = find_codex_ignoring_cli_path(process_env))
    return found;
  if (record)
    return sys::path_from_utf8(record->real_cli);
  return std::nullopt;
}

}  // namespace

std::string build_fingerprint(std::string_view executable_bytes) {
  // Each byte is read as unsigned, so bytes above 0x7F are not sign-extended, XORed in, then
  // multiplied modulo 2^64; an empty input returns the starting value unchanged.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : executable_bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  // Zero-padded to 16 digits, so a hash of 0xab becomes 00000000000000ab and every runtime folder
  // name has the same length.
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
  object["previous_cli_override"] =
      record.previous_cli_override ? OrderedJson(*record.previous_cli_override) : OrderedJson();
  return dump_pretty(object);
}

Result<InstallRecord> parse_install_record(std::string_view bytes) {
  // Every content error is wrapped under the same outer message, with the specific cause inside.
  const auto corrupt = [](std::string cause) {
    return Error("install.json 内容损坏", Error(std::move(cause)));
  };
  // A leading UTF-8 BOM is skipped, so a record that begins with one still parses.
  auto root = parse_json_strict(skip_utf8_bom(bytes));
  if (!root)
    return std::move(root).error().context("install.json 内容损坏");
  if (!root->is_object())
    return corrupt("the record must be a JSON object");
  InstallRecord record;
  const auto version = root->find("version");
  // The bound is checked before get<std::uint32_t>, so 4294967296 is rejected instead of truncated
  // to 0.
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
  // A missing key and an explicit null both mean the user had no setting.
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
  // Accepts a bridge-named file directly in the bridge folder, or one folder below it, such as
  // bridge/runtime-<fingerprint>/varnel-bridge.exe.
  return sys::same_path(parent, home) || sys::same_path(parent.parent_path(), home);
}

Result<Override> read_cli_override(const fs::path& data_home) {
  if (const auto file = override_file(data_home)) {
    std::error_code ec;
    // Only a file that is surely absent counts as no setting; if existence cannot be determined,
    // read_file is tried and its error is reported.
    if (!fs::exists(*file, ec) && !ec)
      return Override();
    auto text = sys::read_file(*file);
    if (!text)
      return std::move(text).error().context("无法读取 CLI 设置文件：" + sys::path_text(*file));
    auto value = parse_override(*text);
    if (!value)
      return std::move(value).error().context("CLI 设置文件内容无效：" + sys::path_text(*file));
    return value;
  }
  // With no file in use, the Windows user scope is queried in a PowerShell child; a nonzero exit
  // is reported without its output.
  auto run = run_powershell(kReadOverrideScript);
  if (!run)
    return std::move(run).error();
  if (run->exit_code != 0)
    return Error(std::string(kReadFailed));
  auto value = parse_override(run->out);
  if (!value)
    return std::move(value).error().context("PowerShell 返回的用户 CLI 设置无效");
  return value;
}

Status write_cli_override(const fs::path& data_home, const Override& value) {
  if (const auto file = override_file(data_home))
    return sys::replace_file(*file, dump_compact(value ? Json(*value) : Json()));
  // The flag, not the value, decides removal: none sends VARNEL_REMOVE_OVERRIDE=1 with an empty
  // value, while any set value sends 0.
  auto run = run_powershell(kWriteOverrideScript, {{"VARNEL_NEW_OVERRIDE", value.value_or("")},
                                                   {"VARNEL_REMOVE_OVERRIDE", value ? "0" : "1"}});
  if (!run)
    return std::move(run).error();
  if (run->exit_code != 0)
    return Error(std::string(kWriteFailed));
  // Only a change of the real scope is broadcast; the file branch has already returned.
  sys::broadcast_environment_change();
  return {};
}

Result<fs::path> install_bridge(const fs::path& data_home) {
  // Created first, since the install record and the runtime folder both live beneath it.
  if (auto made = make_private_folder(bridge_dir(data_home)); !made)
    return std::move(made).error();

  // An unreadable record is as good as none; one that reads but does not parse is not ours to
  // guess about.
  std::optional<InstallRecord> record;
  // A read failure leaves record empty, so this run proceeds as a first installation.
  if (const auto bytes = sys::read_file(install_record_path(data_home))) {
    auto parsed = parse_install_record(*bytes);
    if (!parsed)
      return std::move(parsed).error();
    record = std::move(*parsed);
  }

  auto current = read_cli_override(data_home);
  if (!current)
    return std::move(current).error();

  auto self = sys::current_executable_path();
  if (!self)
    return std::move(self).error();
  auto self_bytes = sys::read_file(*self, kMaxExecutableBytes);
  if (!self_bytes)
    return std::move(self_bytes).error();
  // The same bytes give the same folder, so reinstalling one build reuses its folder while a new
  // build gets a new one beside it.
  const auto fingerprint = build_fingerprint(*self_bytes);
  if (auto made = make_private_folder(runtime_dir(data_home, fingerprint)); !made)
    return std::move(made).error();
  const auto bridge = bridge_executable(data_home, fingerprint);

  // The first installation's view of the user's setting survives every later one, so disabling
  // always returns to what the user had before seamless mode.
  const Override previous = record ? record->previous_cli_override : *current;

  // The guard and the choice of the real CLI come before any change of the user's setting:
  // their messages promise that nothing was changed.
  if (record && *current && !is_own_bridge(data_home, sys::path_from_utf8(**current)) &&
      *current != previous) {
    // Example: the first install recorded no setting, then the user set CODEX_CLI_PATH to another
    // codex.exe. A record exists, the setting is not our bridge and differs from the recorded
    // none, so nothing is changed.
    return Error(std::string(kForeignOverride));
  }
  const auto real_cli = choose_real_cli(previous, record);
  if (!real_cli)
    return Error(std::string(kNoRealCli));
  // Only the earlier-setting branch of choose_real_cli screens out bridges, so any other source
  // can still yield one here.
  if (is_bridge(*real_cli))
    return Error(std::string(kRealCliIsBridge));

  // The bridge reinstalling itself (a bridge process running the connect flow) has nothing to
  // copy, and could not overwrite its own running image anyway.
  if (!sys::same_path(*self, bridge)) {
    const auto existing = sys::read_file(bridge, kMaxExecutableBytes);
    // An unreadable or differing copy is rewritten; an identical one is left alone.
    if (!existing || *existing != *self_bytes) {
      if (auto copied = copy_executable(bridge, *self_bytes); !copied)
        return Error(std::string(kCopyFailed), std::move(copied).error());
    }
  }

  const auto record_path = install_record_path(data_home);
  // The record is saved before the setting names the bridge, so once the bridge is named,
  // disable_seamless has a previous value to restore.
  if (auto saved = sys::replace_file(
          record_path, serialize_install_record({1, sys::path_text(*real_cli), previous}));
      !saved) {
    return std::move(saved).error();
  }
  if (auto protected_ = sys::protect(record_path); !protected_)
    return std::move(protected_).error();

  const auto bridge_text = sys::path_text(bridge);
  // Written only when the setting does not already name this exact copy, so a repeated install
  // runs no PowerShell and sends no broadcast.
  if (!*current || !sys::same_path(sys::path_from_utf8(**current), bridge)) {
    if (auto written = write_cli_override(data_home, bridge_text); !written)
      return std::move(written).error();
  }
  // Codex processes we start ourselves from now on go through the bridge as well.
  if (auto set = sys::set_env("CODEX_CLI_PATH", bridge_text); !set)
    return std::move(set).error().context("无法设置本进程的 CODEX_CLI_PATH");
  return bridge;
}

Status disable_seamless(const fs::path& data_home, const TextWriter& out) {
  auto bytes = sys::read_file(install_record_path(data_home));
  if (!bytes)
    return Error(std::string(kNotInstalled), std::move(bytes).error());
  auto record = parse_install_record(*bytes);
  if (!record)
    return std::move(record).error();
  auto current = read_cli_override(data_home);
  if (!current)
    return std::move(current).error();
  // Rewritten only when the setting names one of our copies; if it already equals the recorded
  // earlier value, nothing is written but the restored message still prints.
  if (*current && is_own_bridge(data_home, sys::path_from_utf8(**current))) {
    if (auto written = write_cli_override(data_home, record->previous_cli_override); !written)
      return written;
  } else if (*current != record->previous_cli_override) {
    return Error(std::string(kDisableForeign));
  }
  out(kRestored);
  return {};
}

Result<bool> seamless_installed(const fs::path& data_home) {
  std::error_code ec;
  // With the error_code overload, a failed existence check returns false, so it reads as not
  // installed.
  if (!fs::exists(install_record_path(data_home), ec))
    return false;
  auto current = read_cli_override(data_home);
  if (!current)
    return std::move(current).error();
  // A runtime copy from any build of this data home counts, not only the current build's.
  return *current && is_own_bridge(data_home, sys::path_from_utf8(**current));
}

Result<fs::path> bridge_real_cli(const fs::path& data_home) {
  std::optional<fs::path> chosen;
  if (const auto value = sys::get_env("VARNEL_REAL_CLI")) {
    chosen = sys::path_from_utf8(*value);
  } else if (const auto bytes = sys::read_file(install_record_path(data_home))) {
    // Desktop is waiting for its back end: a damaged record costs only the recorded choice.
    if (const auto record = parse_install_record(*bytes))
      chosen = sys::path_from_utf8(record->real_cli);
  }
  // Reached empty when VARNEL_REAL_CLI is unset and the record is missing or damaged.
  if (!chosen)
    chosen = find_codex_ignoring_cli_path(process_env);
  if (!chosen)
    return Error(std::string(kBridgeNoRealCli));
  // A bridge path here would start the bridge behind itself again, so it is refused.
  if (is_bridge(*chosen))
    return Error(std::string(kBridgeRecursion));
  return *chosen;
}

}  // namespace varnel
