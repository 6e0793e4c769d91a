// The window is Win32 through and through; the native build offers the console commands only.
#include "ui/ui.h"

namespace varnel {

Status run_window(const std::function<void()>&, bool) {
  return Error("窗口界面需要 Windows；在这里请使用控制台命令（varnel help）");
}

}  // namespace varnel
