// What the console's command groups share: their output, the environment they read, argument
// parsing, and each group's commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env_lookup.h"
#include "base/error.h"

namespace varnel::console {

using Args = std::vector<std::string>;

// Standard output, as every command writes it.
void out(std::string_view text);
EnvLookup process_env();
// Whether the arguments ask for JSON; anything but "--json" is a usage error.
Result<bool> json_wanted(const Args& args, std::string_view usage);

// Accounts: env, id, list, register, import, usage.
Status cmd_env();
Status cmd_id();
Status cmd_list(const Args& args);
Status cmd_register();
Status cmd_import(const Args& args);
Status cmd_usage(const Args& args);

// Switching: switch, auto-switch, and the seamless commands that take no arguments.
Status cmd_switch(const Args& args);
Status cmd_auto_switch(const Args& args);
Status cmd_seamless(const std::string& command);

}  // namespace varnel::console
