// The console commands, `varnel <command> [arguments]`: each prints its exact output and returns
// its error, which the caller prints.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace varnel {

Status run_command(const std::string& command, const std::vector<std::string>& args);

}  // namespace varnel
