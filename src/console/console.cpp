/*
 * Holds the helpers every command shares (standard output, a live environment lookup, the `--json`
 * check) and the dispatcher that maps a command name to its handler. `run_command` compares the
 * name against fixed strings in turn and hands over the remaining arguments; commands that take
 * none drop them. Any error a handler returns goes back to the caller unprinted. Help, and any
 * unknown name, print the usage text to standard output.
 */
#include "console/console.h"

#include <fmt/format.h>

#include "bridge/desktop.h"
#include "console/commands.h"
#include "sys/console.h"
#include "sys/env.h"
#include "version.h"

namespace varnel {
namespace console {

void out(std::string_view text) {
  sys::write_stdout(text);
}

// The lambda calls `sys::get_env` at each lookup rather than taking a snapshot, so a handler sees
// the environment as it is when it asks.
EnvLookup process_env() {
  return [](const std::string& name) { return sys::get_env(name); };
}

// Each argument must be exactly "--json". No arguments gives false, ["--json"] gives true,
// ["--json","--json"] is still true, and ["-j"] returns the usage text as the error.
Result<bool> json_wanted(const Args& args, std::string_view usage) {
  for (const auto& arg : args) {
    if (arg != "--json")
      return Error(std::string(usage));
  }
  return !args.empty();
}

}  // namespace console

namespace {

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

}  // namespace

Status run_command(const std::string& command, const std::vector<std::string>& args) {
  using namespace console;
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
  // "enable-seamless" reaches `cmd_seamless`, which matches it against none of its named cases, so
  // it runs the same connect path as "connect-seamless".
  if (command == "enable-seamless" || command == "connect-seamless" ||
      command == "disable-seamless" || command == "seamless-status" || command == "cancel-switch") {
    return cmd_seamless(command);
  }
  // `desktop` ignores any arguments and writes through the same `out` as the other commands.
  if (command == "desktop")
    return run_desktop_command(out);
  if (command == "help" || command == "-h" || command == "--help") {
    out(usage_text());
    return {};
  }
  // An unknown name prints the usage first and then returns the error, so the user sees the
  // command list above the message the caller prints.
  out(usage_text());
  return Error(fmt::format("未知命令：{}", command));
}

}  // namespace varnel
