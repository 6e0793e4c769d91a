// Facts about the running process: its ID, its executable and its command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnel::sys {

std::uint32_t current_process_id();
Result<std::filesystem::path> current_executable_path();
// The arguments without the program path, as UTF-8. On Windows they come from the wide command
// line, so argc/argv are ignored there.
std::vector<std::string> command_line_args(int argc, char** argv);

}  // namespace varnel::sys
