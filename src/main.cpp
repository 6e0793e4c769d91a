// Start-up: chooses the role (update, bridge, window or console command) from the executable's
// name and the command line, and runs the console commands with their exact output.
#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "appserver/usage.h"
#include "base/json.h"
#include "base/text.h"
#include "bridge/auto_switch.h"
#include "bridge/bridge_process.h"
#include "bridge/connect_flow.h"
#include "bridge/desktop.h"
#include "bridge/installer.h"
#include "bridge/switch_client.h"
#include "store/codex_config.h"
#include "store/store.h"
#include "sys/console.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "ui/ui.h"
#include "update/update.h"
#include "version.h"

namespace varnel {
namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kBridgeStem = "varnel-bridge";

void out(std::string_view text) {
  sys::write_stdout(text);
}

EnvLookup process_env() {
  return [](const std::string& name) { return sys::get_env(name); };
}

std::string usage_text() {
  return fmt::format(
      "varnel {} —— 个人版 Codex 账号切换器（Windows）\n"
      "\n"
      "用法：\n"
      "  varnel env                          显示数据目录与活动 Codex 目录\n"
      "  varnel id                           读取当前 Codex 登录身份\n"
      "  varnel list [--json]                列出已登记账号\n"
      "  varnel usage [--json]               查询每个账号的额度（需要 codex.exe）\n"
      "  varnel register                     把当前登录保存为一个账号\n"
      "  varnel import <auth.json>           从文件导入一个账号\n"
      "  varnel switch <ID|邮箱> [--dry-run] 切换到指定账号\n"
      "  varnel switch --auto [--dry-run]    切换到额度最充足的账号\n"
      "  varnel auto-switch [on|off] [--below N] 额度不足时自动切换\n"
      "  varnel connect-seamless             自动连接无感后台（需要时自动重开 Codex）\n"
      "  varnel disable-seamless             恢复启用前的 CLI 设置\n"
      "  varnel seamless-status              检查无感后台与等待中的切换\n"
      "  varnel cancel-switch                取消等待中的换号\n"
      "  varnel desktop                      显示 Desktop 的定位与运行状态\n",
      kVersion);
}

// ---- Console commands

Status cmd_env() {
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  out(fmt::format("数据目录        : {}\n", sys::path_text(paths->data_home)));
  out(fmt::format("index.json      : {}\n", sys::path_text(index_path(paths->data_home))));
  out(fmt::format("profiles        : {}\n", sys::path_text(profiles_dir(paths->data_home))));
  out(fmt::format("活动 Codex 目录 : {}\n", sys::path_text(paths->codex_home)));
  out(fmt::format("活动 auth.json  : {}\n",
                  sys::path_text(active_credential_path(paths->codex_home))));
  auto store = read_credential_store(paths->codex_home);
  if (!store)
    return std::move(store).error();
  out(fmt::format("凭据存储        : {}\n", credential_store_text(*store)));
  return {};
}

Status cmd_id() {
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  auto active = read_active_credential(paths->codex_home);
  if (!active)
    return std::move(active).error();
  const auto& identity = active->identity;
  out(fmt::format("账号 ID  : {}\n", short_id(identity.account_id)));
  out(fmt::format("邮箱     : {}\n", identity.email.value_or("（凭证里没有邮箱）")));
  return {};
}

// Whether the arguments ask for JSON; anything but "--json" is a usage error.
Result<bool> json_wanted(const Args& args, std::string_view usage) {
  for (const auto& arg : args) {
    if (arg != "--json")
      return Error(std::string(usage));
  }
  return !args.empty();
}

OrderedJson list_json(const fs::path& data_home, const AccountIndex& index) {
  OrderedJson accounts = OrderedJson::array();
  for (const auto& record : index.accounts) {
    const auto identity = saved_identity(data_home, record.id);
    OrderedJson entry = account_json(record, identity);
    entry["subscriptionUntil"] = identity && identity->active_until
                                     ? OrderedJson(*identity->active_until)
                                     : OrderedJson(nullptr);
    entry["current"] = index.active == record.id;
    accounts.push_back(std::move(entry));
  }
  OrderedJson doc;
  doc["active"] = index.active ? OrderedJson(*index.active) : OrderedJson(nullptr);
  doc["accounts"] = std::move(accounts);
  return doc;
}

Status cmd_list(const Args& args) {
  auto json = json_wanted(args, "用法：varnel list [--json]");
  if (!json)
    return std::move(json).error();
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  auto index = load_index(paths->data_home);
  if (!index)
    return std::move(index).error();
  if (*json) {
    out(dump_pretty(list_json(paths->data_home, *index)) + "\n");
    return {};
  }
  if (index->accounts.empty()) {
    out("还没有登记任何账号。在 Codex 里登录一次后运行 register。\n");
    return {};
  }
  for (const auto& record : index->accounts) {
    const bool active = index->active == record.id;
    std::string label = account_label(record);
    // The width counts characters, not bytes, so Chinese addresses line up too.
    const std::size_t width = char_count(label);
    if (width < 32)
      label.append(32 - width, ' ');
    out(fmt::format("{} {} {}\n", active ? "*" : " ", label, short_id(record.id)));
  }
  out("\n（* 表示当前账号）\n");
  return {};
}

Status cmd_register() {
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  auto record = register_current_login(*paths);
  if (!record)
    return std::move(record).error();
  out(fmt::format("已登记并设为当前账号：{}\n", account_label(*record)));
  out(fmt::format("账号 ID：{}\n", short_id(record->id)));
  return {};
}

Status cmd_import(const Args& args) {
  if (args.empty())
    return Error("用法：varnel import <auth.json 路径>");
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  auto record = import_credential_file(*paths, sys::path_from_utf8(args.front()));
  if (!record)
    return std::move(record).error();
  out(fmt::format("已导入：{}\n", account_label(*record)));
  if (auto index = load_index(paths->data_home); index && index->active == record->id) {
    out("（它同时是当前账号）\n");
  }
  return {};
}

Status cmd_usage(const Args& args) {
  auto json = json_wanted(args, "用法：varnel usage [--json]");
  if (!json)
    return std::move(json).error();
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  return (*json ? run_usage_json_command : run_usage_command)(*paths, out, process_env());
}

Status cmd_switch(const Args& args) {
  const std::string* target = nullptr;
  bool dry_run = false;
  bool automatic = false;
  for (const auto& arg : args) {
    if (arg == "--dry-run") {
      dry_run = true;
    } else if (arg == "--auto") {
      automatic = true;
    } else if (arg.starts_with("--")) {
      return Error("仅支持无感切号；可用参数为 --dry-run。缺少连接时会自动接通 Codex");
    } else if (!target) {
      target = &arg;
    }
  }
  if (automatic && target)
    return Error("用法：varnel switch --auto [--dry-run]");
  if (!automatic && !target)
    return Error("用法：varnel switch <ID|邮箱> [--dry-run]");
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  if (automatic)
    return switch_auto_command(*paths, dry_run, out, process_env());
  return switch_command(*paths, *target, dry_run, out);
}

Status cmd_auto_switch(const Args& args) {
  constexpr char kUsage[] = "用法：varnel auto-switch [on|off] [--below N]";
  std::optional<bool> enabled;
  std::optional<int> below;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "on" || args[i] == "off") && !enabled) {
      enabled = args[i] == "on";
    } else if (args[i] == "--below" && !below && i + 1 < args.size()) {
      const std::string& number = args[++i];
      int value = 0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec != std::errc() || end != number.data() + number.size())
        return Error(kAutoBelowOutOfRange);
      below = value;
    } else {
      return Error(kUsage);
    }
  }
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  AutoSwitchSetting setting = load_auto_switch(paths->data_home);
  if (enabled || below) {
    setting.enabled = enabled.value_or(setting.enabled);
    setting.below = below.value_or(setting.below);
    if (auto saved = save_auto_switch(paths->data_home, setting); !saved)
      return saved;
  }
  out(auto_switch_state_text(setting) + "\n");
  return {};
}

// The seamless commands that take no arguments of their own.
Status cmd_seamless(const std::string& command) {
  auto paths = resolve_data_paths();
  if (!paths)
    return std::move(paths).error();
  if (command == "disable-seamless")
    return disable_seamless(paths->data_home, out);
  if (command == "seamless-status")
    return seamless_status_command(*paths, out);
  if (command == "cancel-switch")
    return cancel_switch_command(*paths, out);
  return connect_seamless(*paths, out);
}

Status run_command(const std::string& command, const Args& args) {
  if (command == "env")
    return cmd_env();
  if (command == "id")
    return cmd_id();
  if (command == "list")
    return cmd_list(args);
  if (command == "register")
    return cmd_register();
  if (command == "import")
    return cmd_import(args);
  if (command == "switch")
    return cmd_switch(args);
  if (command == "usage")
    return cmd_usage(args);
  if (command == "auto-switch")
    return cmd_auto_switch(args);
  if (command == "enable-seamless" || command == "connect-seamless" ||
      command == "disable-seamless" || command == "seamless-status" || command == "cancel-switch") {
    return cmd_seamless(command);
  }
  if (command == "desktop")
    return run_desktop_command(out);
  if (command == "help" || command == "-h" || command == "--help") {
    out(usage_text());
    return {};
  }
  out(usage_text());
  return Error(fmt::format("未知命令：{}", command));
}

// ---- Roles

Status apply_update(const Args& args) {
  return varnel::apply_update(
      args.size() < 2 ? std::nullopt : std::optional(sys::path_from_utf8(args[1])),
      kUpdatePublicKey);
}

bool is_bridge_executable() {
  auto exe = sys::current_executable_path();
  return exe && ascii_iequals(sys::path_text(exe->stem()), kBridgeStem);
}

int run(const Args& args) {
  if (!args.empty() && args[0] == "--apply-update") {
    if (auto applied = apply_update(args); !applied) {
      sys::show_error_box("Varnel",
                          fmt::format("更新失败：{}\n请重新打开原软件，或从官网下载新版。",
                                      applied.error().to_string()));
    }
    return 0;
  }
  if (!args.empty() && args[0] == "--updated-from") {
    // The updater waits until our window is up, keeping the old version to put back; only then
    // does it go, and removing its folder waits for that. The window does not. Our own window is
    // what it waits for: a window of another copy already open is no sign that we work.
    std::function<void()> shown;
    if (args.size() >= 2) {
      shown = [plan = sys::path_from_utf8(args[1])] {
        report_update_started(plan);
        std::thread([plan] {
          std::error_code ec;
          const auto temp = std::filesystem::temp_directory_path(ec);
          if (!ec)
            cleanup_staging(plan, temp);
        }).detach();
      };
    }
    if (auto window = run_window(shown, true); !window) {
      sys::write_stderr(window.error().to_string() + "\n");
    }
    return 0;
  }
  const bool bridge_by_name = is_bridge_executable();
  if (bridge_by_name || (!args.empty() && args[0] == "bridge-run")) {
    const Args bridge_args = bridge_by_name ? args : Args(args.begin() + 1, args.end());
    auto bridged = run_bridge(bridge_args);
    if (!bridged) {
      sys::write_stderr("无感后台：" + bridged.error().to_string() + "\n");
      return 1;
    }
    return *bridged;
  }
  if (args.empty()) {
    if (auto window = run_window(); !window) {
      sys::write_stderr("错误：" + window.error().to_string() + "\n");
      return 1;
    }
    return 0;
  }
  sys::attach_parent_console_if_needed();
  const Status result =
      args[0] == "ui" ? run_window() : run_command(args[0], Args(args.begin() + 1, args.end()));
  if (!result) {
    sys::write_stderr("\n错误：" + result.error().to_string() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  return varnel::run(varnel::sys::command_line_args(argc, argv));
}
