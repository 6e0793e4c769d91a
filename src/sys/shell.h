// Handing a URL to the user's default browser.
#pragma once

#include <string>

#include "base/error.h"

namespace varnel::sys {

Status open_url(const std::string& url);

}  // namespace varnel::sys
