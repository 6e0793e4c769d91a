// The bridge process, what Varnel is when Codex Desktop starts it as its CLI: it starts the real
// CLI behind itself as the back end, feeds the main loop from Desktop's standard input, the back
// end's output and the control server, and cleans up on every way out.
//
// How the bridge ends, and what each way leaves behind:
// - Desktop closes its end (or every sender has gone): what is queued for Desktop goes out
//   within 3 s; the back end gets the end of its input and 1 s more of queued lines, then 3 s to
//   end by itself before it is terminated. Exit code 0.
// - The back end ends: the bridge ends with its exit code once what is queued for Desktop has
//   gone out (3 s at most).
// - An error ends the loop (a line past 256 MiB from either side, a peer that can no longer be
//   written, Desktop's initialize without usable params): "无感后台：<error>" on standard
//   error, exit code 1, and the back end terminated.
// On each of these ways operations in flight are told first and run to their end: a switch not
// yet committed changes nothing on disk and its switcher gets an error; one committed stays.
// The session file goes (so no switcher finds a bridge that is gone) and the control server
// stops. Refreshes and usage queries running beside the loop end with the process, and their
// private app-servers with it (on Windows through the job every such child is in); a refresh cut
// short leaves the login's copies to the next holder of its lock, which brings them together
// before anything else.
// - Killed (Desktop force-quits, the machine goes down): the back end was started to outlive us;
//   it sees the end of its input and finishes any refresh of Codex's own login by itself. The
//   session file stays until the next switcher's listing finds its process gone and removes it. A
//   switch cut between its writes leaves Codex's auth.json a registered account's saved copy while
//   the index names another; the next switch repairs the index before it plans.
// - Not a back-end call (tools, `--listen`, other sub-commands): the real CLI runs in our place
//   with our standard streams and its exit code is ours; nothing of the bridge starts.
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
