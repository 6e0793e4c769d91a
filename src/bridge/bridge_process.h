// The bridge process, what Varnel is when Codex Desktop starts it as its CLI: it starts the real
// CLI behind itself as the back end, feeds the main loop from Desktop's standard input, the back
// end's output and the control server, and cleans up on every way out.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace varnel {

// Only a plain `app-server` is a back end worth sitting in front of; every other use of the CLI
// (tools, `--listen`, other sub-commands) goes straight to the real one.
bool is_backend_call(const std::vector<std::string>& args);

// The bridge role, with the arguments Codex Desktop gave the CLI: the exit code to end with.
Result<int> run_bridge(const std::vector<std::string>& args);

}  // namespace varnel
