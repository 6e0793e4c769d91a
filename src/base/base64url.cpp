/*
 * Encodes bytes as URL-safe Base64 without padding, and decodes it back, through one bit
 * accumulator: each byte adds 8 bits and each output character takes 6, or the other way round
 * when decoding. The standard-alphabet decoder maps its text onto this alphabet and reuses the
 * URL-safe decoder.
 */
#include "base/base64url.h"

#include <cstdint>

namespace varnel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '-')
    return 62;
  if (c == '_')
    return 63;
  return -1;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up: 2 bytes give (8+2)/3 = 3 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Leftover bits (2 or 4) are shifted up and padded with zeros: one byte "M" leaves 2 bits, which
  // are shifted left by 4 to make the last character.
  if (bits > 0)
    out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A length of 4k+1 leaves a lone 6-bit character, too few bits for a byte, so no encoded text
  // can have it.
  if (text.size() % 4 == 1)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const int v = sextet(ch);
    if (v < 0)
      return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or two different texts would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0)
    return std::nullopt;
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=')
    ++fill;
  std::string url(text.substr(0, text.size() - fill));
  for (char& c : url) {
    // The URL-safe characters are refused before the mapping, since afterwards they would pass as
    // valid.
    if (c == '-' || c == '_')
      return std::nullopt;
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return base64url_decode(url);
}

}  // namespace varnel
