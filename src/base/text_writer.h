// Where a command's progress and report lines go: the console, the window's status line, or a
// test's buffer. Each call is one piece of text, "\n" included where a line ends.
#pragma once

#include <functional>
#include <string_view>

namespace varnel {

using TextWriter = std::function<void(std::string_view)>;

}  // namespace varnel
