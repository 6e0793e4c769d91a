// Base64 with the URL-safe alphabet ("-" and "_") and no "=" padding (RFC 4648 section 5).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

std::string base64url_encode(std::string_view bytes);
// Rejects "=" fill, characters outside the alphabet, impossible lengths and non-zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

// Base64 with the standard alphabet ("+" and "/") and "=" padding to a multiple of four
// (RFC 4648 section 4), under the same rules otherwise.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace varnel
