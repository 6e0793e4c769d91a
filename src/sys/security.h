// The private access list: SYSTEM and the current user only, nothing inherited.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace varnel::sys {

// Replaces the access list of an existing file or folder with the private one. Folders get
// inheritable entries so that what is created inside starts private. POSIX: modes 0700 / 0600.
Status protect(const std::filesystem::path& path);

}  // namespace varnel::sys
