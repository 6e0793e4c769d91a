/*
 * Decodes and encodes UTF-8 one code point at a time, and builds the conversions, counts, prefixes
 * and trimming on that one decoder. decode_utf8 does all the validating. is_valid_utf8 rejects on
 * its 0 result, while every other walker steps one byte past an invalid byte, so such a byte
 * counts as one code point and becomes at most one U+FFFD.
 */
#include "base/text.h"

#include <cstdint>

namespace varnel {
namespace {

// U+FFFD, the Unicode replacement character, stands in for each invalid byte or unpaired
// surrogate.
constexpr char32_t kReplacement = 0xFFFD;

// The code points trim strips: ASCII tab through carriage return and space, NEL, no-break space,
// and the Unicode space, line and paragraph separators.
bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

// Requires pos < s.size(). The lead byte sets the length, its payload bits and the smallest code
// point that length may hold. A continuation byte or 0xF8..0xFF as the lead gives 0. E.g. C3 A9:
// cp starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9. The overlong C0 80 builds 0, below min 0x80,
// so it is refused.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size())
    return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    const auto n = decode_utf8(text, pos, cp);
    if (n == 0)
      return false;
    pos += n;
  }
  return true;
}

// Each invalid byte gives one U+FFFD and decoding resumes at the next byte, so "A\xFFB" becomes A,
// U+FFFD, B.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t cp;
    const auto n = decode_utf8(bytes, pos, cp);
    append_utf8(out, n == 0 ? kReplacement : cp);
    pos += n == 0 ? 1 : n;
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than the UTF-8 text has bytes, so this reservation is enough.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    auto n = decode_utf8(text, pos, cp);
    if (n == 0)
      cp = kReplacement, n = 1;
    // Above U+FFFF a code point becomes a surrogate pair. U+1F600 less 0x10000 is 0xF600, giving
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    pos += n;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Only a high surrogate followed by a low one combines, and the pair is consumed as one code
    // point.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    char32_t cp;
    const auto n = decode_utf8(text, pos, cp);
    pos += n == 0 ? 1 : n;
  }
  return count;
}

// Steps exactly as char_count does, so the prefix never splits a valid sequence and holds
// min(count, char_count(text)) code points.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    char32_t cp;
    const auto n = decode_utf8(text, pos, cp);
    pos += n == 0 ? 1 : n;
  }
  return text.substr(0, pos);
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const auto n = decode_utf8(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp))
      break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the previous code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp;
    const auto n = decode_utf8(text, start, cp);
    // The step back may land on a stray continuation byte or a cut-off sequence; unless the decode
    // spans exactly to end, trimming stops. E.g. "a" then U+3000 (E3 80 80): start walks from 3 to
    // 1, decodes 3 bytes, and end drops to 1.
    if (n != end - start || !is_unicode_space(cp))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace varnel
