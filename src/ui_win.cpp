#include "ui.h"

namespace varnel {

Status run_window() {
  return Error("此版本尚未包含窗口界面");
}

}  // namespace varnel
