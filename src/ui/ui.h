// The tray/dock window: the program's default role.
#pragma once

#include <functional>

#include "base/error.h"

namespace varnel {

// Runs the window until it closes, calling `shown` (when given) once it is on screen. Returns an
// error if it cannot be shown at all. A window already running is brought forward instead, except
// `after_update`: the new version's own window is what its updater waits for.
Status run_window(const std::function<void()>& shown = nullptr, bool after_update = false);

}  // namespace varnel
