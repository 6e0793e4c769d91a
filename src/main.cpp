// Start-up: chooses the role (update, bridge, window or console command) from the executable's
// name and the command line.
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bridge/bridge_process.h"
#include "console/console.h"
#include "sys/console.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "ui/ui.h"
#include "update/update.h"
#include "version.h"

namespace varnel {
namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kBridgeStem = "varnel-bridge";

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
