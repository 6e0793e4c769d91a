// The tray/dock window: the program's default role.
#pragma once

#include "base/error.h"

namespace varnel {

// Runs the window until it closes. Returns an error if it cannot be shown at all.
Status run_window();

}  // namespace varnel
