// Text helpers: UTF-8 <-> UTF-16, code-point counting, ASCII case rules and Unicode trimming.
// Everything inside the program is UTF-8; UTF-16 exists only at the Win32 boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel {

bool is_valid_utf8(std::string_view text);
// Decodes one code point at `pos` (well-formed UTF-8 only: no overlong form, no surrogate, nothing
// past U+10FFFF); the number of bytes used, or 0 for an invalid sequence.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& out);
void append_utf8(std::string& out, char32_t cp);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Invalid UTF-8 sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// Number of code points; an invalid byte counts as one.
std::size_t char_count(std::string_view text);
// The first `count` code points.
std::string_view first_chars(std::string_view text, std::size_t count);

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Strips leading and trailing Unicode white space (ASCII spaces, NBSP, ideographic space, ...).
std::string_view trim(std::string_view text);

}  // namespace varnel
