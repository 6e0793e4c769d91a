#include <fmt/format.h>

#include "sys/child.h"
#include "sys/shell.h"

namespace varnel::sys {

// xdg-open hands the URL to the desktop's browser and returns; we wait only for that hand-over.
Status open_url(const std::string& url) {
  auto run = run_captured({"/usr/bin/xdg-open", {url}, std::nullopt, std::nullopt}, "",
                          std::chrono::seconds(30));
  if (!run)
    return Error("无法打开浏览器", std::move(run).error());
  if (run->exit_code != 0) {
    return Error(fmt::format("无法打开浏览器（xdg-open 返回 {}）", run->exit_code));
  }
  return {};
}

}  // namespace varnel::sys
