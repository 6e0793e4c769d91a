// The updater replaces a Windows executable; the native build only turns the request down.
#include "update/update.h"

namespace varnel {

Status apply_update(const std::optional<std::filesystem::path>& plan, std::string_view) {
  if (!plan)
    return Error("缺少更新计划");
  return Error("自动更新需要 Windows");
}

void report_update_started(const std::filesystem::path&) {}

void heal_interrupted_update(const std::filesystem::path&) {}

}  // namespace varnel
