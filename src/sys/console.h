// Console output: one writer per stream. Redirected streams carry UTF-8 bytes; a real Windows
// console gets UTF-16 so that Chinese text reads correctly whatever the console code page is.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace varnel::sys {

// A GUI-subsystem program started from a console has no standard output of its own; borrow the
// parent's console in that case. Failure is ignored (output is then lost). No-op on POSIX.
void attach_parent_console_if_needed();
void write_stdout(std::string_view utf8);
void write_stderr(std::string_view utf8);
// A modal error box with no owner (stderr where there is no desktop).
void show_error_box(std::string_view caption, std::string_view text);

// Our standard streams as plain byte pipes, for the bridge: Codex Desktop speaks its protocol
// over them. Some bytes, or 0 at the end of input.
Result<std::size_t> read_stdin(char* buffer, std::size_t size);
// Every byte, or the error that stopped it.
Status write_stdout_bytes(std::string_view bytes);

}  // namespace varnel::sys
