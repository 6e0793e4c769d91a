// The tray/dock window: the program's default role.
#pragma once

#include <functional>

#include "base/error.h"

namespace varnel {

// Runs the window until it closes, calling `shown` (when given) once it is on screen. Returns an
// error if it cannot be shown at all.
Status run_window(const std::function<void()>& shown = nullptr);

}  // namespace varnel
