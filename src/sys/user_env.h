// The user's persistent environment (Windows keeps a "User" scope that every program started
// from Explorer inherits). We reach the scope itself only through PowerShell; this is what the OS
// layer adds around that.
#pragma once

namespace varnel::sys {

// Whether the platform has such a scope at all. Elsewhere a program keeps the setting itself.
bool has_user_environment_scope();

// Tells the running top-level programs, Explorer first of all, that the user environment
// changed, so that what they start from now on sees the new value. Best effort: a program that
// does not answer within a second is skipped.
void broadcast_environment_change();

}  // namespace varnel::sys
