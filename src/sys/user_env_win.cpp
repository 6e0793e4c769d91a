/*
 * Windows side: reports a user environment scope and announces changes to it with the standard
 * broadcast.
 */
#include <windows.h>

#include "sys/user_env.h"

namespace varnel::sys {

bool has_user_environment_scope() {
  return true;
}

void broadcast_environment_change() {
  DWORD_PTR result = 0;
  // WM_SETTINGCHANGE with "Environment" is the signal Explorer reloads on. SMTO_ABORTIFHUNG and
  // the 1000 ms limit apply to each window, and the result is ignored.
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 1000, &result);
}

}  // namespace varnel::sys
