/*
 * Gives the POSIX side no user environment scope and makes the change broadcast a no-op.
 */
#include "sys/user_env.h"

namespace varnel::sys {

bool has_user_environment_scope() {
  return false;
}

// Nothing to notify; the setting lives with the program.
void broadcast_environment_change() {}

}  // namespace varnel::sys
