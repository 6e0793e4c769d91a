// Console output: one writer per stream. Redirected streams carry UTF-8 bytes; a real Windows
// console gets UTF-16 so that Chinese text reads correctly whatever the console code page is.
#pragma once

#include <string_view>

namespace varnel::sys {

// A GUI-subsystem program started from a console has no standard output of its own; borrow the
// parent's console in that case. Failure is ignored (output is then lost). No-op on POSIX.
void attach_parent_console_if_needed();
void write_stdout(std::string_view utf8);
void write_stderr(std::string_view utf8);
// A modal error box with no owner (stderr where there is no desktop).
void show_error_box(std::string_view caption, std::string_view text);

}  // namespace varnel::sys
