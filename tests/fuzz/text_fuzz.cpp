// UTF-8 and UTF-16 (the Win32 boundary), code-point counting and trimming. The input is read
// both as UTF-8 and as UTF-16 code units.
#include <cstring>

#include "base/text.h"
#include "fuzz_check.h"

namespace {

// Returns true for any surrogate unit not in a high-then-low pair; for example, {0xD800, 0x0041}
// gives true, while {0xD83D, 0xDE00} gives false.
bool has_lone_surrogate(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Skips the pair's low half, so it is not then taken as a lone low surrogate.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  const auto bytes = fuzz::text(data, size);

  const auto wide = utf8_to_utf16(bytes);
  const auto lossy = utf8_lossy(bytes);
  FUZZ_CHECK(is_valid_utf8(lossy));
  FUZZ_CHECK(utf16_to_utf8(wide) == lossy);
  // Asserts that the lossy reading changes the bytes exactly when they are not valid UTF-8.
  FUZZ_CHECK(is_valid_utf8(bytes) == (lossy == bytes));
  FUZZ_CHECK(char_count(bytes) == char_count(lossy));

  const auto trimmed = trim(bytes);
  FUZZ_CHECK(trim(trimmed) == trimmed);
  FUZZ_CHECK(bytes.find(trimmed) != std::string_view::npos);
  // Passing `size` as a count reaches or passes the character count, so `first_chars` must return
  // every character.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{8}, size}) {
    const auto first = first_chars(bytes, count);
    FUZZ_CHECK(bytes.starts_with(first) && char_count(first) == std::min(count, char_count(bytes)));
  }

  // With an odd size the last byte is dropped; 5 bytes give 2 units.
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  const auto narrow = utf16_to_utf8(units);
  FUZZ_CHECK(is_valid_utf8(narrow));
  if (!has_lone_surrogate(units))
    FUZZ_CHECK(utf8_to_utf16(narrow) == units);
  return 0;
}
