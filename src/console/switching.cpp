// The switching commands: a switch by hand or by the figures, the automatic switching setting,
// and the seamless mode's commands.
#include <charconv>
#include <optional>
#include <system_error>

#include "bridge/auto_switch.h"
#include "bridge/connect_flow.h"
#include "bridge/installer.h"
#include "bridge/switch_client.h"
#include "console/commands.h"
#include "store/store.h"

namespace varnel::console {

// `target` points into `args`, which outlives the call. Only the first non-option argument becomes
// the target and later ones are passed over. Any other option starting with "--" is rejected
// outright.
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
  // "--auto" excludes a target and a manual switch needs one, so each case has its own usage
  // message.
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

// "on"/"off" and "--below N" are each accepted once. A repeat, an unknown word, or "--below" with
// no number after it is a usage error.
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
      // `from_chars` must consume the whole text: "20x", an empty string and "+5" fail, "-5"
      // parses, and a value beyond int's range fails as out of range.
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
  // Only a given field changes, so "--below 15" keeps the stored on/off. With no arguments nothing
  // is saved and the current state is just printed.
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
  // Reached by "connect-seamless" and also by "enable-seamless", which no case above names.
  return connect_seamless(*paths, out);
}

}  // namespace varnel::console
